"""The report formats' JSON Schemas (docs/schemas/) as the tests check them:
a report file ("zembrix-leaks" version 1) and a merged output
("zembrix-merged" version 1), each with the bytes of its file.

JSON Schema calls 1.0 an integer; the formats never write one and the tool
refuses it, so here an integer is a JSON number written without a fraction.
Where python3-jsonschema is missing, nothing is checked and UNAVAILABLE says
why. With ZEMBRIX_SCHEMA_TALLY naming a file, every document checked adds a
line to it ("leaks" or "merged"), so a run can be asked how many it checked.
"""
import json
import os

try:
    import jsonschema
except ImportError as e:  # pragma: no cover - depends on the machine
    jsonschema = None
    UNAVAILABLE = "python3-jsonschema is not installed (%s)" % e
else:
    UNAVAILABLE = None

SCHEMAS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "schemas")
FILES = {"leaks": "zembrix-leaks-1.schema.json", "merged": "zembrix-merged-1.schema.json"}
_validators = {}


def schema(kind):
    with open(os.path.join(SCHEMAS, FILES[kind]), encoding="utf-8") as f:
        return json.load(f)


def validator(kind):
    if kind not in _validators:
        base = jsonschema.Draft202012Validator
        checker = base.TYPE_CHECKER.redefine(
            "integer", lambda _, value: isinstance(value, int) and not isinstance(value, bool))
        strict = jsonschema.validators.extend(base, type_checker=checker)
        document = schema(kind)
        base.check_schema(document)
        _validators[kind] = strict(document)
    return _validators[kind]


def _tally(kind):
    path = os.environ.get("ZEMBRIX_SCHEMA_TALLY")
    if path:
        with open(path, "a") as f:
            f.write(kind + "\n")


def byte_problems(kind, data):
    """What is wrong with a file's bytes: JSON text must be UTF-8, and the C
    writer escapes every control character but the newlines between
    members (a raw one would be a byte its escaper let through)."""
    try:
        data.decode("utf-8")
    except UnicodeDecodeError as e:
        return ["not UTF-8: %s" % e]
    if kind == "leaks":
        raw = sorted({b for b in data if (b < 0x20 and b != 0x0A) or b == 0x7F})
        if raw:
            return ["control bytes written raw: %s" % ", ".join("0x%02x" % b for b in raw)]
    return []


def problems(kind, document):
    """Every way DOCUMENT (parsed) breaks the schema of KIND, one line each;
    [] where it passes or jsonschema is missing."""
    if jsonschema is None:
        return []
    _tally(kind)
    found = sorted(validator(kind).iter_errors(document), key=lambda e: list(e.absolute_path))
    return ["%s at /%s" % (e.message, "/".join(map(str, e.absolute_path))) for e in found]


def file_problems(kind, path):
    """The bytes and the document of the file at PATH, checked."""
    with open(path, "rb") as f:
        data = f.read()
    found = byte_problems(kind, data)
    if found:
        return found
    return problems(kind, json.loads(data.decode("utf-8")))


if __name__ == "__main__":
    # report_schemas.py leaks|merged FILE...: a line per problem, exit 1 on any.
    import sys
    kind, paths = sys.argv[1], sys.argv[2:]
    said = ["%s: %s" % (path, problem) for path in paths for problem in file_problems(kind, path)]
    if UNAVAILABLE:
        print("report_schemas.py: the schema is not checked here: " + UNAVAILABLE)
    print("\n".join(said) if said else "%d %s files checked%s" % (len(paths), kind, " (bytes only)" if UNAVAILABLE else ""))
    sys.exit(1 if said else 0)
