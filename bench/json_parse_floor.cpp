// The floor of zembrix-report's reading: each file read whole and handed to
// the JSON library's event parser with a handler that does nothing. What
// zembrix-report spends beyond this is its own.
//
//     json_parse_floor FILE...
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

namespace {

struct Nothing : nlohmann::json_sax<nlohmann::json> {
  std::size_t values = 0;
  bool null() override { return ++values, true; }
  bool boolean(bool) override { return ++values, true; }
  bool number_integer(number_integer_t) override { return ++values, true; }
  bool number_unsigned(number_unsigned_t) override { return ++values, true; }
  bool number_float(number_float_t, const string_t&) override { return ++values, true; }
  bool string(string_t&) override { return ++values, true; }
  bool binary(binary_t&) override { return ++values, true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

}  // namespace

int main(int argc, char** argv) {
  std::string data;
  std::size_t values = 0;
  for (int i = 1; i < argc; ++i) {
    std::FILE* in = std::fopen(argv[i], "rb");
    if (!in) {
      std::perror(argv[i]);
      return 2;
    }
    data.clear();
    char chunk[1 << 16];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0) data.append(chunk, n);
    std::fclose(in);
    Nothing handler;
    if (!nlohmann::json::sax_parse(data, &handler)) {
      std::fprintf(stderr, "%s: not valid JSON\n", argv[i]);
      return 2;
    }
    values += handler.values;
  }
  std::printf("%zu values\n", values);
  return 0;
}
