#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvel::signin {

// The application id under which the agent waits on the session bus for its callback URL,
// and the name of its desktop entry (the id followed by ".desktop").
inline constexpr std::string_view kApplicationId = "com.orvelhq.OrvelSignin";

// The desktop entry that makes the program at `executable` the handler of both callback URL
// schemes: the desktop starts it with the callback URL as its one argument. Answers nothing
// for a path that a desktop entry cannot carry (not absolute, or with control bytes).
std::optional<std::string> desktopEntry(std::string_view executable);

// One argument of an Exec line, quoted by the desktop entry rules where it needs quoting.
std::string execArgument(std::string_view argument);

}  // namespace orvel::signin
