/*
 * Builds the text of a desktop entry whose Exec line starts a given program. The path passes
 * through two escaping layers in a fixed order: execArgument applies the Exec quoting, then
 * stringValue doubles the backslashes. A reader undoes them in reverse.
 */
#include "desktop_entry.h"

#include "allow_list.h"

namespace orvel::signin {

namespace {

bool plainArgument(std::string_view argument) {
  for (const char c : argument) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == ',';
    if (!safe) return false;
  }
  return !argument.empty();
}

// Values of the string type escape the backslash once more, after the Exec quoting.
std::string stringValue(std::string_view text) {
  std::string value;
  for (const char c : text) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

}  // namespace

std::string execArgument(std::string_view argument) {
  std::string quoted;
  for (const char c : argument) {
    if (c == '%') {
      quoted += "%%";
      continue;
    }
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  // Judged on the original argument: /opt/a$b is not plain, so it becomes "/opt/a\$b" with the
  // quotes, and stringValue later makes that "/opt/a\\$b".
  if (plainArgument(argument)) return quoted;
  return "\"" + quoted + "\"";
}

std::optional<std::string> desktopEntry(std::string_view executable) {
  if (executable.empty() || executable.front() != '/') return std::nullopt;
  for (const char c : executable) {
    // Unsigned, so that UTF-8 bytes from 0x80 up are not negative and mistaken for control bytes.
    // A newline would end the Exec line early.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return std::nullopt;
  }
  std::string entry;
  entry += "[Desktop Entry]\n";
  entry += "Type=Application\n";
  entry += "Name=Orvel Sign-in\n";
  entry += "Comment=Completes a sign-in started by Orvel\n";
  entry += "Exec=" + stringValue(execArgument(executable)) + " %u\n";
  entry += "Terminal=false\n";
  entry += "NoDisplay=true\n";
  entry += "MimeType=x-scheme-handler/" + std::string(kZerodCallbackScheme) + ";x-scheme-handler/" +
           std::string(kRiravCallbackScheme) + ";\n";
  return entry;
}

}  // namespace orvel::signin
