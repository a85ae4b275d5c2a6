// The page the browser shows once the sign-in callback has been accepted: "Return to Pindral", or
// "Sign-in interrupted" when the provider or the user refused. It loads nothing from the network:
// the style sheet is inline and pinned by its SHA-256 in the page's policy, and the only image is
// the app icon as a data URL. The template is parsed when the program starts; a template that
// does not parse ends the program with status 1.
#pragma once

#include <string>

#include "core/base/result.h"
#include "core/keychain/page_template.h"
#include "core/shell/http.h"

namespace pindral {

// Writes the whole page into `answer`, keeping the headers the callback handler set before and
// replacing Content-Type, Content-Length, X-Content-Type-Options and Content-Security-Policy.
// When rendering fails, the answer is a 500 with a plain-text hint instead.
void writeLoginCallback(Response& answer, bool cancelled);

// The carried style sheet and app icon, and the template (for tests).
const std::string& loginCallbackStyles();
const std::string& appIconSvg();
const PageTemplate& loginCallbackTemplate();
// Parses a page template with the callback page's fields.
Result<PageTemplate> parseLoginCallbackTemplate(const std::string& text);
// Renders with an explicit template (tests use a broken one to reach the failure answer).
void writeLoginCallbackWith(const PageTemplate& page, Response& answer, bool cancelled);

}  // namespace pindral
