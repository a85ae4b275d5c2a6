/*
 * A small context-aware HTML template engine. Parsing feeds each literal chunk through Scanner, a
 * rough HTML state machine, so every {{.field}} is tagged with where it lands (text, quoted
 * attribute, URL attribute or style body); any other place is rejected. The branches of an {{if
 * .field}} must leave the scanner in the same state. Field kinds are checked at parse time against
 * sample data. Rendering walks the node tree and escapes each value by its context and kind, so a
 * value accepted in text can still be refused in a style element.
 */
#include "core/keychain/page_template.h"

#include <algorithm>
#include <cctype>

namespace pindral {

enum class Context { kText, kStyle, kAttr, kUrlAttr };

// A kIf node holds both branch lists; kText and kValue nodes leave them empty.
struct PageTemplate::Node {
  enum Kind { kText, kValue, kIf } kind = kText;
  std::string text;  // kText: the markup; kValue/kIf: the field name
  Context context = Context::kText;
  std::vector<Node> then, otherwise;
};

namespace {

// Follows the markup far enough to know where a value would land.
struct Scanner {
  // kTag is inside a tag before or between attributes, kAttrName is within an attribute name,
  // kAfterEq follows '=', kQuoted is inside a quoted value, and kStyleBody is a style element's
  // raw text, where only "</style" matters.
  enum State { kData, kTag, kAttrName, kAfterEq, kQuoted, kStyleBody } state = kData;
  char quote = 0;
  std::string tagName, attrName;
  bool inTagName = false, closingTag = false;

  // inTagName and closingTag are left out. Two {{if}} branches agree when their state, quote, tag
  // name and attribute name match.
  bool operator==(const Scanner& o) const {
    return state == o.state && quote == o.quote && attrName == o.attrName && tagName == o.tagName;
  }

  void feed(const std::string& s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      switch (state) {
        case kData:
          if (c == '<') {
            state = kTag;
            tagName.clear();
            inTagName = true;
            // For "</p>", the '/' is skipped so the tag name reads "p". closingTag keeps the '>'
            // of "</style>" from entering kStyleBody.
            closingTag = i + 1 < s.size() && s[i + 1] == '/';
            if (closingTag) ++i;
          }
          break;
        case kStyleBody:
          // A case-insensitive "</style" is the only way out of a style body. i skips the six
          // characters after '<', so scanning resumes in the closing tag just past its name.
          if (c == '<' && lower(s.substr(i, 7)) == "</style") {
            state = kTag;
            tagName = "style";
            closingTag = true;
            inTagName = false;
            i += 6;
          }
          break;
        case kTag:
        case kAttrName:
          if (c == '>') {
            state = (!closingTag && tagName == "style") ? kStyleBody : kData;
          } else if (std::isspace(static_cast<unsigned char>(c))) {
            inTagName = false;
            if (state == kAttrName) state = kTag;
          } else if (c == '=') {
            state = kAfterEq;
          } else if (inTagName) {
            tagName += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          } else {
            // A new attribute name starts from an empty attrName only when coming from kTag, so
            // the letters of one name build it up one by one.
            if (state == kTag) attrName.clear();
            state = kAttrName;
            attrName += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          }
          break;
        case kAfterEq:
          if (c == '"' || c == '\'') {
            quote = c;
            state = kQuoted;
          } else if (!std::isspace(static_cast<unsigned char>(c))) {
            state = kTag;  // an unquoted value; values are never placed in one
          }
          break;
        case kQuoted:
          if (c == quote) {
            state = kTag;
            // attrName is cleared at the closing quote, so the next context does not inherit it.
            attrName.clear();
          }
          break;
      }
    }
  }
  static std::string lower(std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  }
  // Values may go only in text, in a style body or inside a quoted attribute, and a quoted href or
  // src counts as a URL. Inside a tag, within an attribute name or right after '=', there is no
  // escaping, so the result is false.
  bool context(Context& out) const {
    switch (state) {
      case kData:
        out = Context::kText;
        return true;
      case kStyleBody:
        out = Context::kStyle;
        return true;
      case kQuoted:
        out = (attrName == "href" || attrName == "src") ? Context::kUrlAttr : Context::kAttr;
        return true;
      default:
        return false;
    }
  }
};

struct Parser {
  const std::string& text;
  const TemplateData& fields;
  std::size_t pos = 0;
  Scanner scan;

  // Parses until the text ends or, when stoppedAt is given, until an {{else}} or {{end}}, which it
  // consumes and stores there. A null stoppedAt marks the top level: there, else and end are
  // errors and running out of text is normal. In a nested list, running out of text is "missing
  // {{end}}".
  Result<std::vector<PageTemplate::Node>> parseList(std::string* stoppedAt) {
    std::vector<PageTemplate::Node> out;
    while (pos < text.size()) {
      std::size_t open = text.find("{{", pos);
      std::string chunk =
          text.substr(pos, open == std::string::npos ? std::string::npos : open - pos);
      if (!chunk.empty()) {
        scan.feed(chunk);
        out.push_back({PageTemplate::Node::kText, chunk, Context::kText, {}, {}});
      }
      if (open == std::string::npos) {
        pos = text.size();
        break;
      }
      std::size_t close = text.find("}}", open);
      if (close == std::string::npos) return Error("unclosed action");
      std::string action = text.substr(open + 2, close - open - 2);
      pos = close + 2;
      if (action == "else" || action == "end") {
        if (stoppedAt == nullptr) return Error("unexpected {{" + action + "}}");
        *stoppedAt = action;
        return out;
      }
      // The scanner state is saved, the then-branch is parsed, and the else-branch is parsed again
      // from the saved state; the two end states must be equal. With no {{else}}, the else-branch
      // is empty, so the then-branch must bring the scanner back to where it started.
      if (action.rfind("if .", 0) == 0) {
        std::string field = action.substr(4);
        auto it = fields.find(field);
        if (it == fields.end() || !std::holds_alternative<bool>(it->second)) {
          return Error("{{if}} needs a boolean field, not " + field);
        }
        PageTemplate::Node node{PageTemplate::Node::kIf, field, Context::kText, {}, {}};
        Scanner before = scan;
        std::string stop;
        auto then = parseList(&stop);
        if (!then.ok()) return then.error();
        node.then = std::move(then.value());
        Scanner afterThen = scan;
        scan = before;
        // After the else-branch, stop must be "end". A second {{else}} leaves stop as "else", and
        // the check below then fails.
        if (stop == "else") {
          auto other = parseList(&stop);
          if (!other.ok()) return other.error();
          node.otherwise = std::move(other.value());
        }
        if (stop != "end") return Error("{{if}} without {{end}}");
        if (!(scan == afterThen))
          return Error("the branches of {{if ." + field + "}} end in different contexts");
        out.push_back(std::move(node));
        continue;
      }
      // {{.x}} needs a known, non-boolean field. A lone "." fails the size test and is reported as
      // an unknown action.
      if (action.size() > 1 && action[0] == '.') {
        std::string field = action.substr(1);
        auto it = fields.find(field);
        if (it == fields.end() || std::holds_alternative<bool>(it->second)) {
          return Error("unknown or non-printable field " + field);
        }
        Context ctx;
        if (!scan.context(ctx))
          return Error("{{." + field + "}} is in a place that cannot be escaped");
        out.push_back({PageTemplate::Node::kValue, field, ctx, {}, {}});
        continue;
      }
      return Error("unknown action {{" + action + "}}");
    }
    if (stoppedAt != nullptr) return Error("missing {{end}}");
    return out;
  }
};

// A URL with no ':' before its first '/', '?' or '#' is relative and allowed; otherwise its
// lowercased scheme must be http, https or mailto. "/a:b" and "x?y:z" pass as relative, while
// "JavaScript:x" fails.
bool safeSchemeURL(const std::string& url) {
  std::size_t colon = url.find(':');
  std::size_t cut = url.find_first_of("/?#");
  if (colon == std::string::npos || (cut != std::string::npos && cut < colon)) return true;
  std::string scheme = Scanner::lower(url.substr(0, colon));
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

// Text and ordinary attributes take a string, a SafeCSS or a SafeURL, HTML-escaped. A style body
// takes only SafeCSS, inserted raw but refused if it contains "</style" in any case. A URL
// attribute takes a SafeURL escaped without a scheme check, or a string that passes safeSchemeURL;
// a string that fails is replaced by a fixed placeholder.
Result<std::string> renderValue(const PageTemplate::Node& node, const TemplateValue& v) {
  switch (node.context) {
    case Context::kText:
    case Context::kAttr:
      if (auto* s = std::get_if<std::string>(&v)) return htmlEscape(*s);
      if (auto* c = std::get_if<SafeCSS>(&v)) return htmlEscape(c->text);
      if (auto* u = std::get_if<SafeURL>(&v)) return htmlEscape(u->text);
      break;
    case Context::kStyle:
      // A style sheet is inserted as it is, so it must not be able to end its element.
      if (auto* c = std::get_if<SafeCSS>(&v)) {
        if (Scanner::lower(c->text).find("</style") != std::string::npos) {
          return Error("style text would close its element");
        }
        return c->text;
      }
      return Error("only a style sheet may go into a style element");
    case Context::kUrlAttr:
      if (auto* u = std::get_if<SafeURL>(&v)) return htmlEscape(u->text);
      if (auto* s = std::get_if<std::string>(&v)) {
        return safeSchemeURL(*s) ? htmlEscape(*s) : std::string("#ZgotmplZ");
      }
      return Error("a style sheet cannot be a URL");
  }
  return Error("a value of this kind cannot go here");
}

// Values are looked up by name at render time, so a field checked at parse time may now be missing
// or of another kind. Either case stops rendering at the first error.
Result<void> renderList(const std::vector<PageTemplate::Node>& nodes, const TemplateData& data,
                        std::string& out) {
  for (const auto& node : nodes) {
    if (node.kind == PageTemplate::Node::kText) {
      out += node.text;
      continue;
    }
    auto it = data.find(node.text);
    if (it == data.end()) return Error("no value for " + node.text);
    if (node.kind == PageTemplate::Node::kIf) {
      const bool* b = std::get_if<bool>(&it->second);
      if (b == nullptr) return Error(node.text + " is not a boolean");
      Status s = renderList(*b ? node.then : node.otherwise, data, out);
      if (!s.ok()) return s;
      continue;
    }
    auto v = renderValue(node, it->second);
    if (!v.ok()) return v.error();
    out += *v;
  }
  return okStatus();
}

}  // namespace

// Escapes the five markup characters and turns NUL into U+FFFD, so a<"b' becomes a&lt;&#34;b&#39;.
std::string htmlEscape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\0':
        out += "\xEF\xBF\xBD";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Parse errors are prefixed with "template <name>: ". The node list sits behind a shared_ptr, so
// copies of a PageTemplate share one parsed tree.
Result<PageTemplate> PageTemplate::parse(const std::string& name, const std::string& text,
                                         const TemplateData& fields) {
  Parser p{text, fields};
  auto nodes = p.parseList(nullptr);
  if (!nodes.ok()) return Error("template " + name + ": " + nodes.error().message());
  PageTemplate t;
  t.name_ = name;
  t.nodes_ = std::make_shared<std::vector<Node>>(std::move(nodes.value()));
  return t;
}

// Renders into a fresh string. On error, nothing partly rendered is returned, only the prefixed
// message.
Result<std::string> PageTemplate::render(const TemplateData& data) const {
  std::string out;
  Status s = renderList(*nodes_, data, out);
  if (!s.ok()) return Error("template " + name_ + ": " + s.error().message());
  return out;
}

}  // namespace pindral
