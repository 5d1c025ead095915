// Lexer, parser and checks of the interface definition subset.
#include <cctype>
#include <set>

#include "idl_model.h"

namespace idl {

namespace {

// Turns the text of an interface definition file into a filled File, throwing Error with file and
// line at the first thing it cannot accept. The lexer hands out one token at a time, and the
// parser picks the next rule from the single token it holds. Names, types and ids are checked
// against what the File already contains, so a base interface, an enumeration or a coclass member
// has to be defined before it is used. An import runs a nested parser over the same File, and
// interfaces declared ahead of their definition are checked last.
enum class Tok { End, Ident, Number, String, Punct };

// The text keeps the spelling, so 0x10L has the text "0x10L" and the number 16. For a String it is
// the content without the quotes. A default token is End, which the lexer returns when nothing is
// left.
struct Token {
  Tok kind = Tok::End;
  std::string text;
  std::int64_t number = 0;
  int line = 1;
};

std::string Describe(const Token& t) {
  switch (t.kind) {
    case Tok::End: return "end of file";
    case Tok::Ident: return "'" + t.text + "'";
    case Tok::Number: return "number " + t.text;
    case Tok::String: return "string \"" + t.text + "\"";
    case Tok::Punct: return "'" + t.text + "'";
  }
  return "?";
}

// Holds the text by reference, so the string must outlive the lexer; Parse and Import keep theirs
// in place while their parser runs. Between calls m_pos stands right behind the last token handed
// out, and RawUntil depends on that.
class Lexer {
 public:
  Lexer(const std::string& text, const std::string& file) : m_text(text), m_file(file) {}

  const std::string& FileName() const { return m_file; }

  Token Next() {
    SkipSpace();
    Token t;
    t.line = m_line;
    if (m_pos >= m_text.size()) return t;
    char c = m_text[m_pos];
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      std::size_t b = m_pos;
      while (m_pos < m_text.size() && (std::isalnum(static_cast<unsigned char>(m_text[m_pos])) || m_text[m_pos] == '_'))
        ++m_pos;
      t.kind = Tok::Ident;
      t.text = m_text.substr(b, m_pos - b);
      return t;
    }
    if (std::isdigit(static_cast<unsigned char>(c))) return Number(t);
    if (c == '"') return String(t);
    static const std::string kPunct = "{}[]();,:*=-.<>|+";
    if (kPunct.find(c) != std::string::npos) {
      ++m_pos;
      t.kind = Tok::Punct;
      t.text = std::string(1, c);
      return t;
    }
    throw Error(m_file, m_line, std::string("unexpected character '") + (std::isprint(static_cast<unsigned char>(c)) ? std::string(1, c) : "?") + "'");
  }

  // The raw text up to (not including) the next `stop`, for uuid(...) arguments.
  std::string RawUntil(char stop) {
    // Uuid text cannot go through Next: in 12ab34cd the 12 would be taken as a number and the
    // letter behind it rejected.
    std::size_t b = m_pos;
    while (m_pos < m_text.size() && m_text[m_pos] != stop) {
      // Lines are not counted here, so the raw text must not cross a line end. It also puts the
      // error on the line where the bracket is missing.
      if (m_text[m_pos] == '\n') throw Error(m_file, m_line, std::string("expected '") + stop + "'");
      ++m_pos;
    }
    if (m_pos >= m_text.size()) throw Error(m_file, m_line, std::string("expected '") + stop + "'");
    return m_text.substr(b, m_pos - b);
  }

 private:
  // Loops because blanks and comments may follow each other in any order. A '#' is skipped to the
  // end of its line like a comment, so preprocessor lines have no effect. Newlines are counted
  // only here, which is enough because no token can contain one.
  void SkipSpace() {
    for (;;) {
      while (m_pos < m_text.size() && std::isspace(static_cast<unsigned char>(m_text[m_pos]))) {
        if (m_text[m_pos] == '\n') ++m_line;
        ++m_pos;
      }
      if (m_text.compare(m_pos, 2, "//") == 0 || (m_pos < m_text.size() && m_text[m_pos] == '#')) {
        while (m_pos < m_text.size() && m_text[m_pos] != '\n') ++m_pos;
        continue;
      }
      if (m_text.compare(m_pos, 2, "/*") == 0) {
        // Kept so that an unclosed comment is reported where it opens and not at the end of the
        // file, where the search gives up.
        int start = m_line;
        m_pos += 2;
        while (m_pos < m_text.size() && m_text.compare(m_pos, 2, "*/") != 0) {
          if (m_text[m_pos] == '\n') ++m_line;
          ++m_pos;
        }
        if (m_pos >= m_text.size()) throw Error(m_file, start, "expected '*/' to end the comment");
        m_pos += 2;
        continue;
      }
      return;
    }
  }

  // Next calls this only on a digit, so a lack of digits can arise only behind 0x. A leading zero
  // does not mean octal: 010 is ten. The suffix letters L and U are accepted in any number and
  // leave the value alone.
  Token Number(Token t) {
    std::size_t b = m_pos;
    int base = 10;
    if (m_text.compare(m_pos, 2, "0x") == 0 || m_text.compare(m_pos, 2, "0X") == 0) {
      base = 16;
      m_pos += 2;
    }
    std::uint64_t v = 0;
    std::size_t digits = 0;
    while (m_pos < m_text.size()) {
      char c = m_text[m_pos];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else break;
      // Tests before multiplying, so v cannot pass 48 bits, and the later cast to a signed value
      // and its negation cannot overflow. Twelve hexadecimal F digits still pass; a thirteenth
      // finds v above the bound and fails.
      if (v > (0xffffffffffffull - static_cast<unsigned>(d)) / static_cast<unsigned>(base))
        throw Error(m_file, m_line, "number too large");
      v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
      ++digits;
      ++m_pos;
    }
    if (digits == 0) throw Error(m_file, m_line, "expected hexadecimal digits");
    while (m_pos < m_text.size() && (m_text[m_pos] == 'L' || m_text[m_pos] == 'l' || m_text[m_pos] == 'U' || m_text[m_pos] == 'u'))
      ++m_pos;
    // Without this, 12ab would come out as the number 12 followed by the name ab. It is reported
    // as '12a', up to the first character that does not fit.
    if (m_pos < m_text.size() && (std::isalpha(static_cast<unsigned char>(m_text[m_pos])) || m_text[m_pos] == '_'))
      throw Error(m_file, m_line, "expected a number, found '" + m_text.substr(b, m_pos - b + 1) + "'");
    t.kind = Tok::Number;
    t.text = m_text.substr(b, m_pos - b);
    t.number = static_cast<std::int64_t>(v);
    return t;
  }

  // A backslash takes the next character as it stands: \" gives a quote, and \n gives the letter
  // n, not a newline. A line end inside the quotes is an error even behind a backslash.
  Token String(Token t) {
    ++m_pos;
    std::string s;
    while (m_pos < m_text.size() && m_text[m_pos] != '"') {
      char c = m_text[m_pos];
      if (c == '\n') throw Error(m_file, m_line, "expected '\"' before the end of the line");
      if (c == '\\' && m_pos + 1 < m_text.size()) {
        ++m_pos;
        c = m_text[m_pos];
        if (c == '\n') throw Error(m_file, m_line, "expected '\"' before the end of the line");
      }
      s.push_back(c);
      ++m_pos;
    }
    if (m_pos >= m_text.size()) throw Error(m_file, t.line, "expected '\"' to end the string");
    ++m_pos;
    t.kind = Tok::String;
    t.text = s;
    return t;
  }

  const std::string& m_text;
  std::string m_file;
  std::size_t m_pos = 0;
  int m_line = 1;
};

// For a bare attribute such as in or dual both args and raw stay empty; uuid fills raw alone. A
// star is an argument token of its own, so size_is(*count) has two.
struct Attr {
  std::string name;
  std::vector<Token> args;
  std::string raw;  // uuid text
  int line = 0;
};

// Blanks are dropped first, then the length and the four dashes are checked before any digit is
// read. On false, g may be partly filled, so its content counts only after true.
bool ParseGuidText(const std::string& s, Guid* g) {
  // xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx
  std::string t;
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) t.push_back(c);
  if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return false;
  auto hex = [&](std::size_t pos, std::size_t n, std::uint64_t* out) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      char c = t[pos + i];
      int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      v = (v << 4) | static_cast<unsigned>(d);
    }
    *out = v;
    return true;
  };
  std::uint64_t v = 0;
  if (!hex(0, 8, &v)) return false;
  g->data1 = static_cast<std::uint32_t>(v);
  if (!hex(9, 4, &v)) return false;
  g->data2 = static_cast<std::uint16_t>(v);
  if (!hex(14, 4, &v)) return false;
  g->data3 = static_cast<std::uint16_t>(v);
  // Where the eight byte pairs of data4 start. The step from 21 to 24 passes over the dash at 23.
  static const std::size_t kPos[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (int i = 0; i < 8; ++i) {
    if (!hex(kPos[i], 2, &v)) return false;
    g->data4[i] = static_cast<std::uint8_t>(v);
  }
  return true;
}

// A recursive descent parser: its parse methods start on a token the caller has recognised and
// leave m_tok on the first token behind their construct. The parsers of one Parse call share
// m_file and m_visiting, while m_depth and m_imported tell a nested one from the root.
class Parser {
 public:
  Parser(const std::string& text, const std::string& path, File* file, ImportReader reader, void* context, int depth,
         bool imported, std::set<std::string>* visiting)
      : m_lex(text, path), m_file(file), m_reader(reader), m_context(context), m_depth(depth), m_imported(imported),
        m_visiting(visiting) {
    Advance();
  }

  void ParseFile() {
    while (m_tok.kind != Tok::End) ParseItem(nullptr);
  }

 private:
  // ---- tokens
  void Advance() { m_tok = m_lex.Next(); }

  // For a wrong token that is still in m_tok, whose line it reports. Fail serves rules broken by
  // tokens already consumed, so its caller has to have kept the line.
  [[noreturn]] void Expected(const std::string& what) {
    throw Error(m_lex.FileName(), m_tok.line, "expected " + what + ", found " + Describe(m_tok));
  }
  [[noreturn]] void Fail(int line, const std::string& what) { throw Error(m_lex.FileName(), line, what); }

  bool IsPunct(const char* p) const { return m_tok.kind == Tok::Punct && m_tok.text == p; }
  bool IsWord(const char* w) const { return m_tok.kind == Tok::Ident && m_tok.text == w; }
  void ExpectPunct(const char* p) {
    if (!IsPunct(p)) Expected(std::string("'") + p + "'");
    Advance();
  }
  bool AcceptPunct(const char* p) {
    if (!IsPunct(p)) return false;
    Advance();
    return true;
  }
  std::string ExpectIdent(const std::string& what) {
    if (m_tok.kind != Tok::Ident) Expected(what);
    std::string s = m_tok.text;
    Advance();
    return s;
  }
  void ExpectWord(const char* w) {
    if (!IsWord(w)) Expected(std::string("'") + w + "'");
    Advance();
  }

  // ---- attributes
  std::vector<Attr> ParseAttributes() {
    std::vector<Attr> attrs;
    // No bracket means an empty list, but empty brackets are an error. So is a comma before the
    // closing bracket, as a name must follow it.
    if (!IsPunct("[")) return attrs;
    Advance();
    if (IsPunct("]")) Expected("an attribute");
    for (;;) {
      Attr a;
      a.line = m_tok.line;
      a.name = ExpectIdent("an attribute name");
      if (IsPunct("(")) {
        if (a.name == "uuid") {
          // At this point m_tok is the opening bracket and the lexer stands right behind it, so
          // the raw text begins with the first character of the uuid. An Advance before this call
          // would consume the start of it as a token.
          a.raw = m_lex.RawUntil(')');
          Advance();  // the ')'
          if (!IsPunct(")")) Expected("')'");
          Advance();
        } else {
          Advance();
          for (;;) {
            if (IsPunct("-")) {
              Advance();
              if (m_tok.kind != Tok::Number) Expected("a number after '-'");
              // The lexer delivers the minus as a separate token. Folding it in here gives id(-4)
              // one argument with the number -4 and the text "-4".
              m_tok.number = -m_tok.number;
              m_tok.text = "-" + m_tok.text;
            }
            if (m_tok.kind == Tok::End || (m_tok.kind == Tok::Punct && m_tok.text != "*")) Expected("an attribute argument");
            Token arg = m_tok;
            Advance();
            // version(1.0)
            if (arg.kind == Tok::Number && IsPunct(".")) {
              Advance();
              if (m_tok.kind != Tok::Number) Expected("a minor version number");
              // Only the text carries the minor part; the number stays at the major one.
              // ParseLibrary therefore splits the text.
              arg.text += "." + m_tok.text;
              Advance();
            }
            a.args.push_back(arg);
            if (arg.kind == Tok::Punct) continue;  // "*" binds to the name after it
            if (AcceptPunct(",")) continue;
            ExpectPunct(")");
            break;
          }
        }
      }
      attrs.push_back(std::move(a));
      if (AcceptPunct(",")) continue;
      ExpectPunct("]");
      break;
    }
    return attrs;
  }

  static const Attr* Find(const std::vector<Attr>& attrs, const char* name) {
    for (const auto& a : attrs)
      if (a.name == name) return &a;
    return nullptr;
  }

  std::string StringArg(const Attr& a) {
    if (a.args.size() != 1 || a.args[0].kind != Tok::String) Fail(a.line, "expected one string in " + a.name + "(...)");
    return a.args[0].text;
  }
  // An unknown name falls through to the check below and fails there, because its token is not a
  // Number.
  std::int64_t NumberArg(const Attr& a) {
    if (a.args.size() == 1 && a.args[0].kind == Tok::Ident) {
      static const std::map<std::string, std::int64_t> kNamed = {
          {"DISPID_VALUE", 0}, {"DISPID_UNKNOWN", -1}, {"DISPID_PROPERTYPUT", -3}, {"DISPID_NEWENUM", -4},
          {"DISPID_EVALUATE", -5}};
      auto it = kNamed.find(a.args[0].text);
      if (it != kNamed.end()) return it->second;
    }
    if (a.args.size() != 1 || a.args[0].kind != Tok::Number) Fail(a.line, "expected one number in " + a.name + "(...)");
    return a.args[0].number;
  }
  // A parameter name, or "*name" for the value it points at.
  std::string IdentArg(const Attr& a) {
    // The star is not kept: size_is(*count) and size_is(count) both yield "count".
    if (a.args.size() == 2 && a.args[0].kind == Tok::Punct && a.args[0].text == "*" && a.args[1].kind == Tok::Ident)
      return a.args[1].text;
    if (a.args.size() != 1 || a.args[0].kind != Tok::Ident) Fail(a.line, "expected a parameter name in " + a.name + "(...)");
    return a.args[0].text;
  }
  Guid UuidArg(const Attr& a) {
    Guid g;
    if (!ParseGuidText(a.raw, &g)) Fail(a.line, "expected a uuid of the form xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx");
    return g;
  }

  // Makes a misspelt or misplaced attribute fail at its own line instead of passing unnoticed. An
  // allowed name that no Find looks up afterwards, such as pointer_default, is accepted without
  // effect.
  void Allow(const std::vector<Attr>& attrs, std::initializer_list<const char*> allowed, const char* where) {
    for (const auto& a : attrs) {
      bool ok = false;
      for (const char* n : allowed) ok = ok || a.name == n;
      if (!ok) Fail(a.line, "attribute '" + a.name + "' is not allowed on " + where);
    }
  }

  // ---- items
  void ParseItem(Library* lib) {
    // At file level lib is null, and inside the braces of a library it points to that library. An
    // import may stand only in the first place, an importlib only in the second.
    if (IsWord("import")) {
      if (lib) Expected("a library item");
      ParseImport();
      return;
    }
    if (IsWord("importlib")) {
      if (!lib) Expected("a definition");
      Advance();
      ExpectPunct("(");
      if (m_tok.kind != Tok::String) Expected("a type library file name");
      Advance();
      ExpectPunct(")");
      ExpectPunct(";");
      return;
    }
    // Taken before the attributes, so a definition is reported and stored with the line of its
    // opening bracket.
    int line = m_tok.line;
    std::vector<Attr> attrs = ParseAttributes();
    if (IsWord("interface")) return ParseInterface(attrs, lib, line);
    if (IsWord("dispinterface")) return ParseDispinterface(attrs, lib, line);
    if (IsWord("coclass")) return ParseCoclass(attrs, lib, line);
    if (IsWord("library")) {
      if (lib) Fail(line, "a library cannot hold another library");
      return ParseLibrary(attrs, line);
    }
    if (IsWord("typedef") || IsWord("enum")) return ParseEnum(attrs, lib, line);
    Expected("'interface', 'dispinterface', 'coclass', 'library', 'typedef', 'enum' or 'import'");
  }

  void ParseImport() {
    int line = m_tok.line;
    Advance();
    for (;;) {
      if (m_tok.kind != Tok::String) Expected("a file name in quotes");
      std::string name = m_tok.text;
      Advance();
      Import(name, line);
      if (AcceptPunct(",")) continue;
      ExpectPunct(";");
      break;
    }
  }

  void Import(const std::string& name, int line) {
    // The system's own definitions are built into the compiler.
    static const std::set<std::string> kBuiltin = {"unknwn.idl", "oaidl.idl", "ocidl.idl", "objidl.idl", "wtypes.idl"};
    if (kBuiltin.count(name)) return;
    // The name must be a plain one, so the path built below lies beside the importing file. The
    // size test also has to come before compare, since size() - 4 would wrap for a shorter name. A
    // bare ".idl" fails too, as it leaves no base name.
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos || name.size() < 5 ||
        name.compare(name.size() - 4, 4, ".idl") != 0)
      Fail(line, "expected the name of an .idl file beside this one, found \"" + name + "\"");
    if (!m_reader) Fail(line, "cannot import \"" + name + "\" here");
    // The root has depth 0 and each import adds one, so a chain may reach eight files below the
    // root.
    if (m_depth >= 8) Fail(line, "imports nested too deeply");
    std::string dir = m_lex.FileName();
    std::size_t slash = dir.find_last_of('/');
    std::string path = slash == std::string::npos ? name : dir.substr(0, slash + 1) + name;
    // The set holds the files that are open at this moment. If a.idl imports b.idl and that
    // imports a.idl, the set is {a.idl, b.idl} and the second a.idl is found here. Without the
    // test the chain would go on until the depth limit.
    if (m_visiting->count(path)) Fail(line, "\"" + name + "\" imports itself");
    std::string base = name.substr(0, name.size() - 4);
    // The definitions of a file the root has already imported are in m_file, and reading it again
    // would report them as defined twice.
    for (const auto& i : m_file->imports)
      if (i == base) return;
    std::string text;
    if (!m_reader(path, &text, m_context)) Fail(line, "cannot read \"" + name + "\"");
    m_visiting->insert(path);
    // The nested parser adds to the same File, so the importing text can use what it defines. Its
    // interfaces and enumerations are stored with the imported mark, while its coclasses and
    // libraries are checked and then dropped.
    Parser inner(text, path, m_file, m_reader, m_context, m_depth + 1, true, m_visiting);
    inner.ParseFile();
    m_visiting->erase(path);
    if (!m_imported) m_file->imports.push_back(base);
  }

  // Interfaces, enumeration tags, typedef names and coclasses share one set of names. Call this
  // before the new definition is stored, or it would find itself.
  void CheckNewName(const std::string& name, int line) {
    if (m_file->FindInterface(name) || m_file->FindEnum(name)) Fail(line, "'" + name + "' is defined twice");
    for (const auto& c : m_file->coclasses)
      if (c.name == name) Fail(line, "'" + name + "' is defined twice");
  }

  // Lists something defined earlier in a library and leaves the file's order alone, since this is
  // no new definition. The same name can arrive twice, by two references or by a definition in the
  // library and a reference to it, hence the check.
  void AddReference(Library* lib, ItemKind kind, const std::string& name, int line) {
    for (const auto& i : lib->items)
      if (i.name == name) Fail(line, "'" + name + "' is in library '" + lib->name + "' twice");
    lib->items.push_back(LibraryItem{kind, name});
  }

  // For a new definition, whose name CheckNewName has already passed, so no second check for
  // duplicates is needed. Imported definitions stay out of the order.
  void AddToLibrary(Library* lib, ItemKind kind, const std::string& name) {
    if (lib) lib->items.push_back(LibraryItem{kind, name});
    if (!m_imported) m_file->order.push_back(LibraryItem{kind, name});
  }

  void ParseLibrary(const std::vector<Attr>& attrs, int line) {
    Allow(attrs, {"uuid", "version", "helpstring", "lcid"}, "a library");
    Advance();
    Library lib;
    lib.line = line;
    lib.name = ExpectIdent("a library name");
    const Attr* u = Find(attrs, "uuid");
    if (!u) Fail(line, "library '" + lib.name + "' needs a uuid");
    lib.uuid = UuidArg(*u);
    if (const Attr* v = Find(attrs, "version")) {
      if (v->args.size() != 1 || v->args[0].kind != Tok::Number) Fail(v->line, "expected version(major.minor)");
      const std::string& t = v->args[0].text;
      std::size_t dot = t.find('.');
      // Six characters at most keep std::stoi within range. The text 2.10 gives major 2 and minor
      // 10; for a plain 3 there is no dot, so substr takes the whole text and the minor number is
      // 0.
      lib.versionMajor = std::stoi(t.substr(0, dot).substr(0, 6));
      lib.versionMinor = dot == std::string::npos ? 0 : std::stoi(t.substr(dot + 1).substr(0, 6));
    }
    if (const Attr* h = Find(attrs, "helpstring")) lib.helpString = StringArg(*h);
    ExpectPunct("{");
    while (!IsPunct("}")) {
      if (m_tok.kind == Tok::End) Expected("'}' to end library '" + lib.name + "'");
      ParseItem(&lib);
    }
    Advance();
    // The semicolon may be left out behind a library, an interface, a dispinterface or a coclass,
    // but not behind an enumeration.
    AcceptPunct(";");
    if (!m_imported) m_file->libraries.push_back(std::move(lib));
  }

  // Takes "enum tag {...};", "typedef enum tag {...} name;" with the tag optional, and the bare
  // reference "enum tag;" inside a library. Where one of the two names is absent it takes the
  // value of the other, so a stored enumeration has both.
  void ParseEnum(const std::vector<Attr>& attrs, Library* lib, int line) {
    Allow(attrs, {"uuid", "helpstring", "v1_enum", "public"}, "an enumeration");
    bool typed = IsWord("typedef");
    if (typed) {
      Advance();
      std::vector<Attr> inner = ParseAttributes();
      Allow(inner, {"uuid", "helpstring", "v1_enum", "public"}, "an enumeration");
    }
    ExpectWord("enum");
    Enum e;
    e.line = line;
    if (m_tok.kind == Tok::Ident) e.tag = ExpectIdent("an enumeration name");
    if (!typed && !e.tag.empty() && IsPunct(";")) {
      // "enum tagX;" in a library places an enumeration defined above.
      Advance();
      const Enum* known = m_file->FindEnum(e.tag);
      if (!lib || !known) Fail(line, "enumeration '" + e.tag + "' is not defined");
      AddReference(lib, ItemKind::Enum, known->tag, line);
      return;
    }
    if (const Attr* h = Find(attrs, "helpstring")) e.helpString = StringArg(*h);
    ExpectPunct("{");
    // The value for an enumerator written without '='. The list A, B = 5, C gives 0, 5 and 6.
    std::int64_t next = 0;
    std::set<std::string> seen;
    while (!IsPunct("}")) {
      ParseAttributes();  // helpstring of a value
      EnumValue v;
      int vline = m_tok.line;
      v.name = ExpectIdent("an enumerator name or '}'");
      if (AcceptPunct("=")) {
        bool negative = AcceptPunct("-");
        if (m_tok.kind != Tok::Number) Expected("a number");
        next = negative ? -m_tok.number : m_tok.number;
        Advance();
      }
      // The range covers signed and unsigned spellings, -1 as well as 0xFFFFFFFF. An enumerator
      // without a value behind 0xFFFFFFFF would get 0x100000000 and fails here; next has 64 bits,
      // so it does not wrap first.
      if (next < INT32_MIN || next > UINT32_MAX) Fail(vline, "enumerator '" + v.name + "' does not fit in 32 bits");
      v.value = next++;
      if (!seen.insert(v.name).second) Fail(vline, "enumerator '" + v.name + "' is defined twice");
      // Enumerators share one scope across enumerations, as in C, so a name used in another one,
      // imported or not, is refused.
      for (const auto& other : m_file->enums)
        for (const auto& ov : other.values)
          if (ov.name == v.name) Fail(vline, "enumerator '" + v.name + "' is defined twice");
      e.values.push_back(v);
      // A comma before the closing brace is allowed, because the loop then finds the brace and
      // ends.
      if (!AcceptPunct(",")) {
        if (!IsPunct("}")) Expected("',' or '}'");
      }
    }
    Advance();
    if (typed) {
      e.typeName = ExpectIdent("the name of the enumeration type");
    } else {
      e.typeName = e.tag;
    }
    if (e.tag.empty()) e.tag = e.typeName;
    if (e.tag.empty()) Fail(line, "an enumeration needs a name");
    ExpectPunct(";");
    CheckNewName(e.tag, line);
    if (e.typeName != e.tag) CheckNewName(e.typeName, line);
    e.imported = m_imported;
    AddToLibrary(lib, ItemKind::Enum, e.tag);
    m_file->enums.push_back(std::move(e));
  }

  // Brings the spelling to one form before the lookup: "unsigned" alone becomes "unsigned int",
  // and "long int" becomes "long". Built-in names are tried first, then enumerations, then
  // interfaces. A name that is only declared ahead passes as an interface, and Parse checks later
  // that its definition came.
  Type ParseType(bool allowVoid) {
    Type t;
    int line = m_tok.line;
    if (IsWord("const")) Advance();
    std::string name;
    if (IsWord("unsigned")) {
      Advance();
      std::string rest = "int";
      if (IsWord("long") || IsWord("short") || IsWord("char") || IsWord("int")) rest = ExpectIdent("a type");
      name = "unsigned " + rest;
    } else if (IsWord("enum")) {
      Advance();
      name = ExpectIdent("an enumeration name");
    } else {
      name = ExpectIdent("a type");
      // "long" may be followed by "int".
      if ((name == "long" || name == "short") && IsWord("int")) Advance();
    }
    t.name = name;
    static const std::map<std::string, TypeKind> kBase = {
        {"void", TypeKind::Void},        {"HRESULT", TypeKind::HResult},  {"long", TypeKind::Long},
        {"LONG", TypeKind::Long},        {"int", TypeKind::Long},         {"INT", TypeKind::Long},
        {"unsigned long", TypeKind::ULong}, {"ULONG", TypeKind::ULong},   {"DWORD", TypeKind::ULong},
        {"unsigned int", TypeKind::ULong},  {"UINT", TypeKind::ULong},    {"short", TypeKind::Short},
        {"SHORT", TypeKind::Short},      {"unsigned short", TypeKind::UShort}, {"USHORT", TypeKind::UShort},
        {"WORD", TypeKind::UShort},      {"byte", TypeKind::Byte},        {"BYTE", TypeKind::Byte},
        {"unsigned char", TypeKind::Byte}, {"boolean", TypeKind::Byte},   {"char", TypeKind::Char},
        {"CHAR", TypeKind::Char},        {"hyper", TypeKind::Hyper},      {"__int64", TypeKind::Hyper},
        {"LONGLONG", TypeKind::Hyper},   {"double", TypeKind::Double},    {"DOUBLE", TypeKind::Double},
        {"float", TypeKind::Float},      {"FLOAT", TypeKind::Float},      {"VARIANT_BOOL", TypeKind::Bool},
        {"DATE", TypeKind::Date},        {"BSTR", TypeKind::Bstr},        {"VARIANT", TypeKind::Variant},
        {"IUnknown", TypeKind::Unknown}, {"IDispatch", TypeKind::Dispatch}, {"REFIID", TypeKind::Iid},
        {"IID", TypeKind::Iid},          {"GUID", TypeKind::Iid},         {"REFGUID", TypeKind::Iid}};
    auto it = kBase.find(name);
    if (it != kBase.end()) {
      t.kind = it->second;
    } else if (m_file->FindEnum(name)) {
      t.kind = TypeKind::Enum;
    } else if (m_file->FindInterface(name) || IsForward(name)) {
      t.kind = TypeKind::Interface;
    } else {
      Fail(line, "unknown type '" + name + "'");
    }
    while (AcceptPunct("*")) {
      if (++t.pointers > 3) Fail(line, "too many '*'");
    }
    // A bare void can only be a method's result. With a star it passes as a parameter type, which
    // iid_is relies on for void pointers.
    if (t.kind == TypeKind::Void && t.pointers == 0 && !allowVoid) Fail(line, "expected a parameter type, found 'void'");
    if ((t.kind == TypeKind::Interface || t.kind == TypeKind::Unknown || t.kind == TypeKind::Dispatch) && t.pointers == 0)
      Fail(line, "interface '" + name + "' can only be passed by pointer");
    return t;
  }

  bool IsForward(const std::string& name) const {
    for (const auto& f : m_file->forward)
      if (f.name == name) return true;
    return false;
  }

  // The property attributes and the id are settled before the parameters are read; CheckMethod
  // runs last because its rules need the complete list.
  Method ParseMethod(const std::vector<Attr>& attrs, int line, bool dispinterface) {
    Allow(attrs, {"id", "propget", "propput", "propputref", "helpstring", "restricted", "hidden", "helpcontext", "vararg", "local", "call_as"},
          "a method");
    Method m;
    m.line = line;
    m.result = ParseType(true);
    m.name = ExpectIdent("a method name");
    if (const Attr* a = Find(attrs, "id")) {
      std::int64_t id = NumberArg(*a);
      // Accepts signed and unsigned spellings of 32 bits, and the casts bring them together: -4
      // and 0xFFFFFFFC both become -4.
      if (id < INT32_MIN || id > UINT32_MAX) Fail(a->line, "id out of range");
      m.hasId = true;
      m.id = static_cast<std::int32_t>(static_cast<std::uint32_t>(id));
    }
    int kinds = 0;
    // The three tests are not chained with else, so that kinds can reveal two property attributes
    // on one method.
    if (Find(attrs, "propget")) m.kind = MemberKind::PropGet, ++kinds;
    if (Find(attrs, "propput")) m.kind = MemberKind::PropPut, ++kinds;
    if (Find(attrs, "propputref")) m.kind = MemberKind::PropPutRef, ++kinds;
    if (kinds > 1) Fail(line, "method '" + m.name + "' has more than one of propget, propput and propputref");
    if (const Attr* h = Find(attrs, "helpstring")) m.helpString = StringArg(*h);
    m.restricted = Find(attrs, "restricted") != nullptr;
    m.hidden = Find(attrs, "hidden") != nullptr;
    ExpectPunct("(");
    if (IsWord("void")) {
      Advance();
      ExpectPunct(")");
    } else if (!AcceptPunct(")")) {
      for (;;) {
        m.params.push_back(ParseParam());
        if (AcceptPunct(",")) continue;
        ExpectPunct(")");
        break;
      }
    }
    ExpectPunct(";");
    CheckMethod(m, dispinterface);
    return m;
  }

  Param ParseParam() {
    Param p;
    p.line = m_tok.line;
    std::vector<Attr> attrs = ParseAttributes();
    Allow(attrs, {"in", "out", "retval", "optional", "size_is", "length_is", "iid_is", "defaultvalue", "unique", "ref", "string"},
          "a parameter");
    p.in = Find(attrs, "in") != nullptr;
    p.out = Find(attrs, "out") != nullptr;
    p.retval = Find(attrs, "retval") != nullptr;
    p.optional = Find(attrs, "optional") != nullptr;
    if (const Attr* a = Find(attrs, "size_is")) p.sizeIs = IdentArg(*a);
    if (const Attr* a = Find(attrs, "length_is")) p.lengthIs = IdentArg(*a);
    if (const Attr* a = Find(attrs, "iid_is")) p.iidIs = IdentArg(*a);
    p.type = ParseType(false);
    p.name = ExpectIdent("a parameter name");
    // A parameter marked only retval becomes in as well, and CheckMethod then rejects it because
    // out is missing.
    if (!p.in && !p.out) p.in = true;
    return p;
  }

  // Collects the parameter names first, so size_is, length_is and iid_is may refer to a parameter
  // further on. A reference to the parameter itself fails like an unknown name.
  void CheckMethod(const Method& m, bool dispinterface) {
    std::set<std::string> names;
    for (const auto& p : m.params)
      if (!names.insert(p.name).second) Fail(p.line, "parameter '" + p.name + "' is defined twice");
    if (dispinterface) {
      if (!(m.result.kind == TypeKind::Void && m.result.pointers == 0) && m.result.kind != TypeKind::HResult)
        Fail(m.line, "a dispinterface method returns void or HRESULT");
    } else if (m.result.kind != TypeKind::HResult || m.result.pointers != 0) {
      Fail(m.line, "method '" + m.name + "' must return HRESULT");
    }
    bool seenOptional = false;
    for (std::size_t i = 0; i < m.params.size(); ++i) {
      const Param& p = m.params[i];
      if (p.out && p.type.pointers == 0) Fail(p.line, "out parameter '" + p.name + "' must be a pointer");
      if (p.retval) {
        if (!p.out) Fail(p.line, "retval parameter '" + p.name + "' must also be out");
        if (i + 1 != m.params.size()) Fail(p.line, "retval parameter '" + p.name + "' must be the last");
      }
      if (p.optional) {
        if (p.type.kind != TypeKind::Variant) Fail(p.line, "optional parameter '" + p.name + "' must be a VARIANT");
        // From here on a parameter must be optional too, except a retval, which has to be the last
        // anyway. An optional a followed by a retval b passes; followed by a plain b it fails at
        // b.
        seenOptional = true;
      } else if (seenOptional && !p.retval) {
        Fail(p.line, "parameter '" + p.name + "' follows an optional one and must be optional too");
      }
      for (const std::string* ref : {&p.sizeIs, &p.lengthIs, &p.iidIs}) {
        if (ref->empty()) continue;
        if (!names.count(*ref) || *ref == p.name) Fail(p.line, "'" + *ref + "' is not another parameter of '" + m.name + "'");
      }
      if (!p.sizeIs.empty() && p.type.pointers == 0) Fail(p.line, "size_is needs a pointer parameter");
      if (!p.iidIs.empty()) {
        if (!(p.type.kind == TypeKind::Unknown || p.type.kind == TypeKind::Void))
          Fail(p.line, "iid_is needs an IUnknown or void pointer");
        for (const auto& q : m.params)
          if (q.name == p.iidIs && q.type.kind != TypeKind::Iid)
            Fail(p.line, "iid_is names '" + q.name + "', which is not an interface id");
      }
    }
    if (m.kind == MemberKind::PropGet) {
      if (m.params.empty() || !m.params.back().retval) {
        // A dispinterface passes here because ParseMembers refuses its property members as soon as
        // ParseMethod returns.
        if (!dispinterface) Fail(m.line, "property get '" + m.name + "' needs an [out, retval] parameter");
      }
    }
    if ((m.kind == MemberKind::PropPut || m.kind == MemberKind::PropPutRef) &&
        (m.params.empty() || m.params.back().out))
      Fail(m.line, "property put '" + m.name + "' needs an [in] value as its last parameter");
  }

  // A name followed by a semicolon is a declaration and ends early. For a definition the
  // attributes and the base are checked before ParseMembers stores the interface and reads its
  // body. The dual attribute also sets oleautomation.
  void ParseInterface(const std::vector<Attr>& attrs, Library* lib, int line) {
    Allow(attrs, {"uuid", "object", "dual", "oleautomation", "helpstring", "pointer_default", "nonextensible", "hidden", "local"},
          "an interface");
    Advance();
    Interface itf;
    itf.line = line;
    itf.name = ExpectIdent("an interface name");
    if (AcceptPunct(";")) {
      // A forward declaration.
      if (!attrs.empty()) Fail(line, "a forward declaration has no attributes");
      // Inside a library, a name already defined is listed there. A name not yet known is
      // remembered with its line for the check at the end of Parse. Otherwise the declaration
      // repeats what is known and changes nothing.
      if (lib && m_file->FindInterface(itf.name))
        AddReference(lib, ItemKind::Interface, itf.name, line);  // places a definition above
      else if (!m_file->FindInterface(itf.name) && !IsForward(itf.name))
        m_file->forward.push_back({itf.name, line});
      return;
    }
    CheckNewName(itf.name, line);
    const Attr* u = Find(attrs, "uuid");
    if (!u) Fail(line, "interface '" + itf.name + "' needs a uuid");
    itf.uuid = UuidArg(*u);
    itf.hasUuid = true;
    itf.dual = Find(attrs, "dual") != nullptr;
    itf.object = Find(attrs, "object") != nullptr;
    itf.oleautomation = Find(attrs, "oleautomation") != nullptr || itf.dual;
    if (!itf.object) Fail(line, "interface '" + itf.name + "' needs the 'object' attribute");
    if (const Attr* h = Find(attrs, "helpstring")) itf.helpString = StringArg(*h);
    if (!AcceptPunct(":")) Expected("':' and a base interface");
    int baseLine = m_tok.line;
    itf.base = ExpectIdent("a base interface");
    // These two need no entry in m_file. For another base a forward declaration is not enough,
    // because CheckMembers compares the new members with the methods of the base.
    if (itf.base != "IUnknown" && itf.base != "IDispatch") {
      const Interface* b = m_file->FindInterface(itf.base);
      if (!b) Fail(baseLine, "base interface '" + itf.base + "' is not defined before '" + itf.name + "'");
      if (b->dispinterface) Fail(baseLine, "'" + itf.base + "' is a dispinterface");
    }
    if (itf.dual && !DerivesFromDispatch(itf.base)) Fail(line, "dual interface '" + itf.name + "' must derive from IDispatch");
    ExpectPunct("{");
    ParseMembers(itf, lib, false);
  }

  // The members of an interface or dispinterface up to its closing brace. The interface is
  // registered before its methods so that they may take the interface itself.
  void ParseMembers(const Interface& itf, Library* lib, bool dispinterface) {
    m_file->interfaces.push_back(itf);
    std::size_t index = m_file->interfaces.size() - 1;
    std::vector<Method> methods;
    while (!IsPunct("}")) {
      if (m_tok.kind == Tok::End)
        Expected(std::string("'}' to end ") + (dispinterface ? "dispinterface" : "interface") + " '" + itf.name + "'");
      int mline = m_tok.line;
      std::vector<Attr> mattrs = ParseAttributes();
      Method m = ParseMethod(mattrs, mline, dispinterface);
      if (dispinterface) {
        if (m.kind != MemberKind::Method) Fail(mline, "dispinterface members are methods");
        for (const auto& p : m.params)
          if (p.out) Fail(p.line, "dispinterface method parameters are [in]");
      }
      methods.push_back(std::move(m));
    }
    Advance();
    AcceptPunct(";");
    // From here the stored entry is the one to change, not the parameter itf. Its methods must be
    // in place before CheckMembers, which gives them ids.
    Interface& stored = m_file->interfaces[index];
    stored.methods = std::move(methods);
    stored.imported = m_imported;
    CheckMembers(stored);
    AddToLibrary(lib, ItemKind::Interface, stored.name);
  }

  // Climbs from base to base until it meets one of the two system interfaces. It ends because a
  // base must be defined before the interface that names it, so there can be no circle.
  bool DerivesFromDispatch(const std::string& base) const {
    if (base == "IDispatch") return true;
    if (base == "IUnknown") return false;
    const Interface* b = m_file->FindInterface(base);
    return b && DerivesFromDispatch(b->base);
  }

  // Assigns dispids where none is given and checks that names and ids agree.
  void CheckMembers(Interface& itf) {
    // Members without an id are numbered in the order they are written, 0x60020000, 0x60020001 and
    // so on, counting only those. A get and a put of one name would receive different ids and fail
    // below, so such a pair in a dual interface needs its id written out.
    std::int32_t autoId = 0x60020000;
    for (auto& m : itf.methods) {
      if (!m.hasId && (itf.dual || itf.dispinterface)) {
        m.id = autoId++;
        m.hasId = true;
      }
    }
    std::vector<const Method*> all;
    // Takes the interface's own methods and then those of each base, so a clash with an inherited
    // member is found as well. The pointers stay valid because no interface is added during the
    // check.
    for (const Interface* i = &itf; i;) {
      for (const auto& m : i->methods) all.push_back(&m);
      i = (i->base == "IUnknown" || i->base == "IDispatch" || i->base.empty()) ? nullptr : m_file->FindInterface(i->base);
    }
    for (std::size_t a = 0; a < all.size(); ++a) {
      for (std::size_t b = a + 1; b < all.size(); ++b) {
        const Method& x = *all[a];
        const Method& y = *all[b];
        bool sameName = x.name == y.name;
        if (sameName && x.kind == y.kind) Fail(x.line > y.line ? x.line : y.line, "member '" + x.name + "' is defined twice");
        if ((itf.dual || itf.dispinterface) && x.hasId && y.hasId) {
          bool sameId = x.id == y.id;
          // A get and a put of the same name may share id 3. Two different names with id 3 fail,
          // and so does one property with ids 3 and 4.
          bool propertyPair = sameName && x.kind != MemberKind::Method && y.kind != MemberKind::Method;
          if (sameId && !propertyPair)
            Fail(x.line > y.line ? x.line : y.line, "members '" + x.name + "' and '" + y.name + "' have the same id");
          if (sameName && !sameId) Fail(x.line > y.line ? x.line : y.line, "property '" + x.name + "' has two ids");
        }
      }
    }
  }

  // The heading "properties: methods:" is required, with nothing between the two words. The base
  // stays empty, which ends the walk in CheckMembers at once. Unlike an interface, a dispinterface
  // cannot be declared ahead: the short form must name one already defined and stand in a library.
  void ParseDispinterface(const std::vector<Attr>& attrs, Library* lib, int line) {
    Allow(attrs, {"uuid", "helpstring", "hidden", "nonextensible"}, "a dispinterface");
    Advance();
    Interface itf;
    itf.line = line;
    itf.dispinterface = true;
    itf.name = ExpectIdent("a dispinterface name");
    if (AcceptPunct(";")) {
      // "dispinterface X;" in a library places a dispinterface defined above.
      const Interface* known = m_file->FindInterface(itf.name);
      if (!lib || !known || !known->dispinterface) Fail(line, "dispinterface '" + itf.name + "' is not defined");
      AddReference(lib, ItemKind::Interface, itf.name, line);
      return;
    }
    CheckNewName(itf.name, line);
    const Attr* u = Find(attrs, "uuid");
    if (!u) Fail(line, "dispinterface '" + itf.name + "' needs a uuid");
    itf.uuid = UuidArg(*u);
    itf.hasUuid = true;
    if (const Attr* h = Find(attrs, "helpstring")) itf.helpString = StringArg(*h);
    ExpectPunct("{");
    ExpectWord("properties");
    ExpectPunct(":");
    if (!IsWord("methods")) Expected("'methods:' (properties of dispinterfaces are not supported)");
    Advance();
    ExpectPunct(":");
    ParseMembers(itf, lib, true);
  }

  // A member has to name an interface that is already defined, under the keyword that matches its
  // kind; a forward declaration does not count.
  void ParseCoclass(const std::vector<Attr>& attrs, Library* lib, int line) {
    Allow(attrs, {"uuid", "helpstring", "noncreatable", "appobject"}, "a coclass");
    Advance();
    Coclass c;
    c.line = line;
    c.name = ExpectIdent("a coclass name");
    CheckNewName(c.name, line);
    const Attr* u = Find(attrs, "uuid");
    if (!u) Fail(line, "coclass '" + c.name + "' needs a uuid");
    c.uuid = UuidArg(*u);
    if (const Attr* h = Find(attrs, "helpstring")) c.helpString = StringArg(*h);
    ExpectPunct("{");
    bool haveDefault = false, haveDefaultSource = false;
    while (!IsPunct("}")) {
      if (m_tok.kind == Tok::End) Expected("'}' to end coclass '" + c.name + "'");
      int iline = m_tok.line;
      std::vector<Attr> iattrs = ParseAttributes();
      Allow(iattrs, {"default", "source"}, "a coclass member");
      CoclassItem item;
      if (IsWord("interface")) {
        Advance();
      } else if (IsWord("dispinterface")) {
        item.dispinterface = true;
        Advance();
      } else {
        Expected("'interface' or 'dispinterface'");
      }
      item.name = ExpectIdent("an interface name");
      const Interface* itf = m_file->FindInterface(item.name);
      if (!itf) Fail(iline, "interface '" + item.name + "' is not defined");
      if (itf->dispinterface != item.dispinterface)
        Fail(iline, "'" + item.name + "' is " + (itf->dispinterface ? "a dispinterface" : "an interface"));
      item.isDefault = Find(iattrs, "default") != nullptr;
      item.source = Find(iattrs, "source") != nullptr;
      // Selects the flag for the member's side, so one default interface and one default source
      // may stand together while a second of either fails. It must be a reference, or the
      // assignment below would not reach the chosen flag.
      bool& have = item.source ? haveDefaultSource : haveDefault;
      if (item.isDefault) {
        if (have) Fail(iline, "coclass '" + c.name + "' has two default " + (item.source ? "sources" : "interfaces"));
        have = true;
      }
      ExpectPunct(";");
      c.items.push_back(item);
    }
    Advance();
    AcceptPunct(";");
    // Has to come before the move below, which may empty the name.
    AddToLibrary(lib, ItemKind::Coclass, c.name);
    if (!m_imported) m_file->coclasses.push_back(std::move(c));
  }

  Lexer m_lex;
  Token m_tok;
  File* m_file;
  ImportReader m_reader;
  void* m_context;
  int m_depth;
  bool m_imported;
  std::set<std::string>* m_visiting;
};

}  // namespace

// Owns the File and the set of open paths that the parsers only point to. The root's path is in
// the set from the start, so an import leading back to it is caught. An Error leaves this function
// as an exception, so a partly filled File does not reach the caller.
File Parse(const std::string& text, const std::string& path, ImportReader reader, void* context) {
  File file;
  file.path = path;
  std::set<std::string> visiting{path};
  Parser parser(text, path, &file, reader, context, 0, false, &visiting);
  parser.ParseFile();
  // Waits until everything is read, imports included, because ParseType accepts a declared name
  // before its definition is seen.
  for (const auto& f : file.forward)
    if (!file.FindInterface(f.name)) throw Error(path, f.line, "interface '" + f.name + "' is declared but never defined");
  return file;
}

}  // namespace idl
