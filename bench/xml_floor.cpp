// quiblon_xml_floor: one bare expat pass over each XML file named on the
// command line, with handlers that do nothing. scripts/bench-xlsx.sh times
// it on a sheet part as the floor of what reading that part can cost.
#include <expat.h>

#include <cstdio>
#include <vector>

namespace {

constexpr size_t kChunkBytes = size_t(1) << 20;

void XMLCALL OnStart(void *, const XML_Char *, const XML_Char **) {}
void XMLCALL OnEnd(void *, const XML_Char *) {}
void XMLCALL OnText(void *, const XML_Char *, int) {}

// Parses the file at `path` in chunks. Returns false, with the reason on
// standard error, when it cannot be read or is not well-formed XML.
bool ParseFile(const char *path, std::vector<char> &buffer) {
  std::FILE *in = std::fopen(path, "rb");
  if (!in) {
    std::fprintf(stderr, "%s: cannot open\n", path);
    return false;
  }
  XML_Parser parser = XML_ParserCreate(nullptr);
  if (!parser) {
    std::fclose(in);
    std::fprintf(stderr, "%s: out of memory\n", path);
    return false;
  }
  XML_SetElementHandler(parser, OnStart, OnEnd);
  XML_SetCharacterDataHandler(parser, OnText);
  bool ok = true;
  for (bool last = false; ok && !last;) {
    size_t got = std::fread(buffer.data(), 1, buffer.size(), in);
    last = got < buffer.size();
    if (last && std::ferror(in)) {
      std::fprintf(stderr, "%s: read error\n", path);
      ok = false;
    } else if (XML_Parse(parser, buffer.data(), int(got), last) != XML_STATUS_OK) {
      std::fprintf(stderr, "%s:%lu:%lu: %s\n", path, XML_GetCurrentLineNumber(parser),
                   XML_GetCurrentColumnNumber(parser), XML_ErrorString(XML_GetErrorCode(parser)));
      ok = false;
    }
  }
  XML_ParserFree(parser);
  std::fclose(in);
  return ok;
}

}  // namespace

// Exit code 0 when every file parsed, 1 otherwise, 2 without files.
int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: quiblon_xml_floor FILE.xml...\n");
    return 2;
  }
  std::vector<char> buffer(kChunkBytes);
  bool ok = true;
  for (int i = 1; i < argc; ++i) ok = ParseFile(argv[i], buffer) && ok;
  return ok ? 0 : 1;
}
