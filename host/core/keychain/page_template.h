// A small HTML template engine with contextual escaping, enough for the sign-in callback page.
// Actions are "{{.Field}}", "{{if .Field}}", "{{else}}" and "{{end}}". When the template is
// parsed, each value action learns its context from the markup before it (element text, a quoted
// attribute value, a URL attribute, a style element) and every value is escaped for that context
// when rendered. Values marked safe for their kind (a style sheet, a URL) are inserted unchanged
// where that kind belongs; anything else is escaped or refused.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/base/result.h"

namespace pindral {

struct SafeCSS {
  std::string text;
};
struct SafeURL {
  std::string text;
};
using TemplateValue = std::variant<std::string, bool, SafeCSS, SafeURL>;
using TemplateData = std::map<std::string, TemplateValue>;

class PageTemplate {
 public:
  // `fields` names every field the template may use and its kind (the variant index of an
  // example value); any other field, an unbalanced if/else/end, an unclosed action or a value in
  // a place that cannot be escaped (inside a tag, an unquoted attribute) is a parse error.
  static Result<PageTemplate> parse(const std::string& name, const std::string& text,
                                    const TemplateData& fields);
  Result<std::string> render(const TemplateData& data) const;
  const std::string& name() const { return name_; }

  struct Node;

 private:
  std::string name_;
  std::shared_ptr<std::vector<Node>> nodes_;
};

std::string htmlEscape(const std::string& s);

}  // namespace pindral
