// Reader of protocol definitions: the XDR language for types (struct, fixed and variable arrays,
// strings, opaque data, enumerations held as int), plus module and interface blocks with numbers,
// hashes, servant factories and one-way members.
#include "ipcgen_model.h"

#include <cctype>
#include <set>

namespace ipcgen {
namespace {

// Turns the text of one protocol definition into a Definition and adds its types to a table the
// caller owns. Lexer cuts the text into tokens on demand; Parser keeps one current token and
// descends through modules, interfaces, structures and enumerations. A type enters the table only
// once its body is complete, so uses must follow definitions and a structure cannot name itself.
// Pointer and smallest-size facts are summed field by field on the way. The first error throws
// Parse_Error with file and line; types added before it stay in the table.
struct Token {
  enum Kind { Ident, Number, Text, Punct, End } kind = End;
  std::string text;
  uint64_t value = 0;
  int line = 0;
};

// Holds the text by reference, so the string must outlive the lexer and its copies. A copy has its
// own position and line, which lets Parser::peek read ahead without moving the original.
class Lexer {
 public:
  Lexer(const std::string& text, const std::string& file) : m_text(text), m_file(file) {}

  // Once the text is used up, further calls keep returning End. The line is taken after blanks and
  // comments are skipped, so it is the one where the token starts.
  Token next() {
    skip_space();
    Token t;
    t.line = m_line;
    if (m_pos >= m_text.size()) return t;
    char c = m_text[m_pos];
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t start = m_pos;
      while (m_pos < m_text.size() &&
             (std::isalnum(static_cast<unsigned char>(m_text[m_pos])) || m_text[m_pos] == '_'))
        ++m_pos;
      t.kind = Token::Ident;
      t.text = m_text.substr(start, m_pos - start);
      return t;
    }
    if (std::isdigit(static_cast<unsigned char>(c))) {
      size_t start = m_pos;
      int base = 10;
      if (c == '0' && m_pos + 1 < m_text.size() && (m_text[m_pos + 1] == 'x' || m_text[m_pos + 1] == 'X')) {
        base = 16;
        m_pos += 2;
      }
      uint64_t v = 0;
      size_t digits = 0;
      // Hex digits are scanned in either base, and in base 10 a letter ends the number instead of
      // failing: 12ab gives the number 12, then the name ab.
      while (m_pos < m_text.size() && std::isxdigit(static_cast<unsigned char>(m_text[m_pos]))) {
        char d = static_cast<char>(std::tolower(static_cast<unsigned char>(m_text[m_pos])));
        unsigned dv = std::isdigit(static_cast<unsigned char>(d)) ? unsigned(d - '0') : unsigned(d - 'a' + 10);
        if (dv >= unsigned(base)) break;
        v = v * unsigned(base) + dv;
        // Tested after each digit, so v is at most 0xFFFFFFFF before a step and v * 16 + 15 cannot
        // wrap in 64 bits.
        if (v > 0xFFFFFFFFull) fail(t.line, "number out of range");
        ++m_pos;
        ++digits;
      }
      // A decimal number starts on a digit, so only a 0x without hex digits gets here.
      if (digits == 0) fail(t.line, "malformed number");
      t.kind = Token::Number;
      t.value = v;
      t.text = m_text.substr(start, m_pos - start);
      return t;
    }
    if (c == '"') {
      // There are no escapes, and the text must close on its own line. The token holds what lies
      // between the quotes.
      size_t start = ++m_pos;
      while (m_pos < m_text.size() && m_text[m_pos] != '"' && m_text[m_pos] != '\n') ++m_pos;
      if (m_pos >= m_text.size() || m_text[m_pos] != '"') fail(t.line, "unterminated text");
      t.kind = Token::Text;
      t.text = m_text.substr(start, m_pos - start);
      ++m_pos;
      return t;
    }
    if (std::string("{}()[]<>;=,:").find(c) != std::string::npos) {
      ++m_pos;
      t.kind = Token::Punct;
      t.text = std::string(1, c);
      return t;
    }
    // A minus sign ends up here too, so the language has no negative numbers. As fail does not
    // return, this path needs no return value.
    fail(t.line, std::string("unexpected character '") + c + "'");
  }

  [[noreturn]] void fail(int line, const std::string& what) const {
    throw Parse_Error(m_file + ":" + std::to_string(line) + ": " + what);
  }

 private:
  // Loops because blanks and comments may alternate. It stops on the first character of a token or
  // at the end of the text, counting the newlines it passes so that error lines stay right.
  void skip_space() {
    for (;;) {
      while (m_pos < m_text.size() && std::isspace(static_cast<unsigned char>(m_text[m_pos]))) {
        if (m_text[m_pos] == '\n') ++m_line;
        ++m_pos;
      }
      if (m_text.compare(m_pos, 2, "//") == 0) {
        while (m_pos < m_text.size() && m_text[m_pos] != '\n') ++m_pos;
      } else if (m_text.compare(m_pos, 2, "/*") == 0) {
        size_t end = m_text.find("*/", m_pos + 2);
        // Newlines inside the comment are counted after this check, so the error names the line
        // where the comment opens.
        if (end == std::string::npos) fail(m_line, "unterminated comment");
        for (size_t i = m_pos; i < end; ++i)
          if (m_text[i] == '\n') ++m_line;
        m_pos = end + 2;
      } else {
        return;
      }
    }
  }

  const std::string& m_text;
  std::string m_file;
  size_t m_pos = 0;
  int m_line = 1;
};

// Keywords are not reserved: they are recognised only where the grammar asks for them, so a field
// may be called hash or servant.
class Parser {
 public:
  Parser(const std::string& text, const std::string& file, Type_Table& types)
      : m_lex(text, file), m_types(types) {
    advance();
  }

  Definition run() {
    Definition def;
    while (m_tok.kind != Token::End) {
      if (is("import")) {
        advance();
        if (m_tok.kind != Token::Text) fail("import needs a quoted file stem");
        // The stem is only recorded. The types behind it must already be in the table when a field
        // names them.
        def.imports.push_back(m_tok.text);
        advance();
        expect(";");
      } else if (is("module")) {
        parse_module(def);
      } else {
        parse_type(def, "");
      }
    }
    return def;
  }

 private:
  // The number may be left out in a module that holds only types, but has to stand before the
  // brace if an interface follows. If the input ends early, parse_type fails on the End token and
  // so ends the loop.
  void parse_module(Definition& def) {
    advance();
    Module m;
    m.name = ident();
    if (accept("=")) {
      m.has_number = true;
      m.number = number(0xFF);
    }
    expect("{");
    std::set<uint32_t> numbers;
    while (!accept("}")) {
      if (is("interface")) {
        if (!m.has_number) fail("an interface needs a numbered module");
        Interface i = parse_interface();
        // Numbers are unique within one module; another module may use the same ones.
        if (!numbers.insert(i.number).second) fail("interface number used twice");
        m.interfaces.push_back(std::move(i));
      } else {
        parse_type(def, m.name);
      }
    }
    accept(";");
    def.modules.push_back(std::move(m));
  }

  Interface parse_interface() {
    advance();
    Interface i;
    i.name = ident();
    expect("=");
    i.number = number(0xFF);
    if (i.number == 0) fail("interface numbers start at 1");
    keyword("hash");
    i.hash = number(0xFFFFFFFFu);
    if (accept("servant")) {
      std::string f = ident();
      // "none" is read like any other name and then dropped, which gives the same result as
      // leaving out the servant clause.
      if (f != "none") i.servant = f;
    }
    expect("{");
    std::set<uint32_t> numbers;
    while (!accept("}")) {
      Member mb;
      if (accept("oneway")) mb.oneway = true;
      // Tested before parse_field_type, which would take void for the name of a type and fail to
      // find it.
      if (accept("void")) {
        mb.result_void = true;
      } else {
        mb.result_void = false;
        mb.result = parse_field_type();
        if (mb.result.base == Base::String || mb.result.base == Base::Opaque || mb.result.base == Base::Inline)
          fail("a result is a named type or a scalar");
        if (mb.oneway) fail("a one-way member has no result");
      }
      mb.name = ident();
      expect("(");
      if (!accept("void")) {
        std::string a = ident();
        // Called for its checks alone: the argument must be a known type and not an enumeration.
        lookup(a);
        mb.arg = a;
      }
      expect(")");
      expect("=");
      mb.number = number(0xFF);
      if (mb.number == 0) fail("member numbers start at 1");
      // Gaps are accepted and duplicates are not: 1 and 3 pass, 1 and 1 fail.
      if (!numbers.insert(mb.number).second) fail("member number used twice");
      expect(";");
      i.members.push_back(std::move(mb));
    }
    accept(";");
    return i;
  }

  // The scope is stored with the structure, but the table is keyed by the bare name, so two
  // modules cannot both define a type of the same name.
  void parse_type(Definition& def, const std::string& scope) {
    if (accept("enum")) {
      if (!scope.empty()) fail("enumerations are defined at global scope");
      parse_enum(def);
      return;
    }
    if (accept("extern")) {
      keyword("struct");
      auto s = std::make_shared<Struct>();
      s->name = ident();
      s->scope = scope;
      s->is_extern = true;
      // An extern structure has no body to derive these facts from, so the definition states them.
      // If both are given, "pointers" comes before "wire".
      if (accept("pointers")) s->has_pointers = true;
      if (accept("wire")) s->min_wire = number(0xFFFF);
      expect(";");
      add(def, s);
      return;
    }
    bool local = accept("local");
    keyword("struct");
    auto s = std::make_shared<Struct>();
    s->name = ident();
    s->scope = scope;
    s->exported = !local;
    parse_body(*s);
    accept(";");
    add(def, s);
  }

  // enum tagX { A = 0, B = 1 } X;  (the typedef name is optional)
  void parse_enum(Definition& def) {
    auto s = std::make_shared<Struct>();
    s->name = ident();
    s->is_enum = true;
    s->exported = false;
    expect("{");
    std::set<std::string> names;
    while (!accept("}")) {
      Enumerator e;
      e.name = ident();
      if (!names.insert(e.name).second) fail("enumerator name used twice");
      expect("=");
      e.value = static_cast<int32_t>(number(0x7FFFFFFFu));
      s->enumerators.push_back(std::move(e));
      // After a comma the loop looks for the brace again, so a trailing comma is accepted. Without
      // a comma the brace must follow.
      if (!accept(",")) {
        expect("}");
        break;
      }
    }
    if (s->enumerators.empty()) fail("an enumeration needs enumerators");
    // Only the tag goes into the type table, so fields refer to the enumeration by tag and not by
    // this name.
    if (m_tok.kind == Token::Ident) s->typedef_name = ident();
    expect(";");
    add(def, s);
  }

  void parse_body(Struct& s) {
    expect("{");
    std::set<std::string> names;
    s.min_wire = 0;
    while (!accept("}")) {
      Field f = parse_field_type();
      f.name = ident();
      if (!names.insert(f.name).second) fail("field name used twice");
      if (accept("[")) {
        f.dim = Dim::Fixed;
        f.size = number(0xFFFF);
        if (f.size == 0) fail("a fixed array needs a size");
        expect("]");
      } else if (accept("<")) {
        f.dim = Dim::Var;
        if (!is(">")) f.max = number(0xFFFFFFFFu);
        expect(">");
      }
      // Settles what the suffix means for strings: string s<8> becomes one scalar with a maximum
      // of 8, string s[6] stays Fixed as a buffer of capacity 6, and string<4> w<> stays a
      // variable array of strings.
      if (f.string_array && f.dim != Dim::Var) {
        fail("an array of strings needs <>");
      } else if (f.string_array) {
        // stays an array whose elements are strings
      } else if (f.base == Base::String && f.dim == Dim::Var) {
        f.dim = Dim::Scalar;  // a string<max> is one value with a maximum
      } else if (f.base == Base::String && f.dim == Dim::Scalar) {
        fail("a string needs <> or a fixed capacity");
      } else if (f.base == Base::Opaque && f.dim == Dim::Scalar) {
        fail("opaque data needs [n] or <>");
      }
      // One field with pointers marks the whole structure, while the smallest sizes add up: an
      // unsigned short and a hyper give 4 + 8 = 12.
      s.has_pointers = s.has_pointers || field_has_pointers(f);
      s.min_wire += field_min_wire(f);
      expect(";");
      s.fields.push_back(std::move(f));
    }
    if (s.fields.empty()) fail("a structure needs fields");
  }

  // Reads what stands before the field name and leaves the array suffix to parse_body;
  // parse_interface uses it for results as well. A word that is no keyword is taken as a type
  // name, so a misspelt keyword is reported as an unknown type.
  Field parse_field_type() {
    Field f;
    if (accept("unsigned")) {
      if (accept("int")) f.base = Base::UInt;
      else if (accept("short")) f.base = Base::UShort;
      else if (accept("char")) f.base = Base::UChar;
      else fail("unsigned int, short or char expected");
    } else if (accept("int")) {
      f.base = Base::Int;
    } else if (accept("hyper")) {
      f.base = Base::Hyper;
    } else if (accept("bool")) {
      f.base = Base::Bool;
    } else if (accept("char")) {
      f.base = Base::Char;
    } else if (accept("enum")) {
      f.base = Base::Enum;
      // "enum Name field" names the enumeration; "enum field" leaves it unnamed.
      if (m_tok.kind == Token::Ident && peek().kind == Token::Ident) {
        f.type_name = ident();
        auto it = m_types.find(f.type_name);
        if (it == m_types.end() || !it->second->is_enum) fail("unknown enumeration " + f.type_name);
      }
    } else if (accept("string")) {
      f.base = Base::String;
      if (accept("<")) {  // string<n> name<m>: an array of strings of at most n characters
        f.string_array = true;
        if (!is(">")) f.string_max = number(0xFFFFFFFFu);
        expect(">");
      }
    } else if (accept("opaque")) {
      f.base = Base::Opaque;
    } else if (accept("struct")) {
      // Bounds the recursion between this method and parse_body: eight inline structures inside
      // each other pass, the ninth fails.
      if (++m_depth > 8) fail("structures nest too deep");
      f.base = Base::Inline;
      f.inline_struct = std::make_shared<Struct>();
      parse_body(*f.inline_struct);
      --m_depth;
      // An inline structure does not go through add, so it has no table entry and is reached only
      // through its field.
      f.inline_struct->exported = false;
    } else {
      f.base = Base::Named;
      f.type_name = ident();
      lookup(f.type_name);
    }
    return f;
  }

  // A string in a fixed buffer holds no pointer, unlike a scalar one. For a named type the answer
  // was settled when that type was added, which is why definitions have to come first.
  bool field_has_pointers(const Field& f) {
    if (f.dim == Dim::Var) return true;
    if (f.base == Base::String) return f.dim == Dim::Scalar;
    if (f.base == Base::Named) return lookup(f.type_name)->has_pointers;
    if (f.base == Base::Inline) return f.inline_struct->has_pointers;
    return false;
  }

  // An empty string or variable array is just its 4-byte count. Scalars take 4 bytes, even char
  // and short, and a hyper takes 8.
  uint32_t field_min_wire(const Field& f) {
    if (f.base == Base::String || f.dim == Dim::Var) return 4;
    uint32_t one = 4;
    if (f.base == Base::Hyper) one = 8;
    if (f.base == Base::Named) one = lookup(f.type_name)->min_wire;
    if (f.base == Base::Inline) one = f.inline_struct->min_wire;
    // Opaque bytes are packed and padded to a multiple of four: size 6 gives (6 + 3) & ~3 = 8. A
    // char array is not packed, so char c[3] gives 4 * 3 = 12.
    if (f.base == Base::Opaque) return (f.size + 3) & ~3u;
    return f.dim == Dim::Fixed ? one * f.size : one;
  }

  std::shared_ptr<Struct> lookup(const std::string& name) {
    auto it = m_types.find(name);
    if (it == m_types.end()) fail("unknown type " + name);
    if (it->second->is_enum) fail("enumeration " + name + " is used as enum " + name);
    return it->second;
  }

  // The table is filled first, so a duplicate never reaches def.structs. That list keeps the order
  // of definition, with each type after the ones it uses.
  void add(Definition& def, const std::shared_ptr<Struct>& s) {
    if (!m_types.emplace(s->name, s).second) fail("type " + s->name + " defined twice");
    def.structs.push_back(s);
  }

  // Quoted text never matches, so "module" in quotes is not taken for the keyword.
  bool is(const char* t) const { return (m_tok.kind == Token::Ident || m_tok.kind == Token::Punct) && m_tok.text == t; }
  bool accept(const char* t) {
    if (!is(t)) return false;
    advance();
    return true;
  }
  void expect(const char* t) {
    if (!accept(t)) fail(std::string("'") + t + "' expected");
  }
  void keyword(const char* t) { expect(t); }
  std::string ident() {
    if (m_tok.kind != Token::Ident) fail("name expected");
    std::string s = m_tok.text;
    advance();
    return s;
  }
  uint32_t number(uint32_t max) {
    if (m_tok.kind != Token::Number) fail("number expected");
    if (m_tok.value > max) fail("number out of range");
    uint32_t v = static_cast<uint32_t>(m_tok.value);
    advance();
    return v;
  }
  void advance() { m_tok = m_lex.next(); }
  Token peek() const {
    Lexer ahead = m_lex;
    return ahead.next();
  }
  // Reports the line of the current token, which is the one after a name or number that has
  // already been consumed.
  [[noreturn]] void fail(const std::string& what) { m_lex.fail(m_tok.line, what); }

  Lexer m_lex;
  Type_Table& m_types;
  Token m_tok;
  int m_depth = 0;
};

}  // namespace

// The table is both input and output: with the same table passed for several definitions, later
// ones can use the types of earlier ones. The text is needed only during the call.
Definition parse_definition(const std::string& text, const std::string& file_name, Type_Table& types) {
  Parser p(text, file_name, types);
  return p.run();
}

}  // namespace ipcgen
