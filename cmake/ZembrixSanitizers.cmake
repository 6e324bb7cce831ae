# Applies ZEMBRIX_SANITIZE (a comma list such as "address,undefined" or
# "thread") to every target of the build, libraries and tests alike.
if(ZEMBRIX_SANITIZE)
  set(_zbx_san_flags -fsanitize=${ZEMBRIX_SANITIZE} -fno-omit-frame-pointer -g)
  if(ZEMBRIX_SANITIZE MATCHES "undefined")
    list(APPEND _zbx_san_flags -fno-sanitize-recover=all)
  endif()
  add_compile_options(${_zbx_san_flags})
  add_link_options(-fsanitize=${ZEMBRIX_SANITIZE})
endif()
