/*
 * Builds the two HTML pages of the browser sign-in: a form that posts a user code, e-mail, name
 * and an approve or deny decision to /verify, and a page holding only a message. Both go through
 * the shared page shell, and all text from the caller is passed through html_escape first.
 */
#include "verify_page.hpp"

#include "form.hpp"

namespace tarvo::directory {

namespace {

std::string page(std::string_view body) {
  return std::string(
             "<!doctype html><html><head><meta charset=\"utf-8\"><title>Tarvo sign-in</title>"
             "<style>body{font-family:sans-serif;max-width:28em;margin:3em auto}"
             "label{display:block;margin:.6em 0}input{width:100%}</style></head><body>"
             "<h1>Tarvo sign-in</h1>") +
         std::string(body) + "</body></html>";
}

}  // namespace

std::string render_verify_form(std::string_view user_code, std::string_view message) {
  std::string body;
  // The message paragraph is added only when a message is given, so a first visit with an empty
  // message shows just the form.
  if (!message.empty()) body += "<p class=\"message\">" + html_escape(message) + "</p>";
  body +=
      "<p>Check that the code below is the one your device shows.</p>"
      "<form method=\"post\" action=\"/verify\">"
      "<label>Code <input name=\"user_code\" value=\"" + html_escape(user_code) + "\"></label>"
      "<label>E-mail <input name=\"email\" type=\"email\"></label>"
      "<label>Name <input name=\"name\"></label>"
      "<button name=\"decision\" value=\"approve\">Approve</button> "
      "<button name=\"decision\" value=\"deny\">Deny</button>"
      "</form>";
  return page(body);
}

std::string render_verify_result(std::string_view message) {
  return page("<p class=\"message\">" + html_escape(message) + "</p>");
}

}  // namespace tarvo::directory
