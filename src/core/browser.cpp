/*
 * Turns an address into browser command lines and starts the first one that will start. A
 * non-empty $BROWSER is cut into entries, each entry into words, and the address is put into the
 * words; otherwise the platform's default commands get the address as their last word. The
 * commands are then tried in order until one starts. No state is kept between calls, and nothing
 * waits for the browser.
 */
#include "core/browser.h"

#include <cstdlib>

#include "core/platform.h"

namespace core {
namespace {

// Splits a command line into words with POSIX shell quoting: blanks separate, single quotes keep
// everything, double quotes keep all but backslash escapes, a backslash escapes the next character.
std::vector<std::string> split_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from `word` because a word can be empty: '' in the line must still yield one empty
  // argument.
  bool in_word = false;
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote == '\'') {
      if (c == '\'')
        quote = 0;
      else
        word += c;
    } else if (quote == '"') {
      if (c == '"') {
        // A closing quote does not end the word, so a"b c"d comes out as the single word `ab cd`.
        quote = 0;
      } else if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
        word += line[++i];
      } else {
        word += c;
      }
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      in_word = true;
      if (c == '\'' || c == '"') {
        quote = c;
      } else if (c == '\\' && i + 1 < line.size()) {
        word += line[++i];
      } else {
        word += c;
      }
    }
  }
  // The last word has no blank after it, so it is added here. An unclosed quote is no error: what
  // was gathered becomes the word.
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so an address that itself holds "%s" is not
  // expanded again. `from` must not be empty, or the loop would not end.
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

}  // namespace

std::vector<std::vector<std::string>> browser_commands_from_env(std::string_view browser_env, std::string_view url) {
  std::vector<std::vector<std::string>> commands;
  std::size_t pos = 0;
  while (pos <= browser_env.size()) {
    const auto end = std::min(browser_env.find(':', pos), browser_env.size());
    const auto entry = browser_env.substr(pos, end - pos);
    pos = end + 1;
    auto words = split_words(entry);
    if (words.empty()) continue;
    if (words.back() == "&") words.pop_back();  // "run in the background" is how we always run it
    if (words.empty()) continue;
    // Replacement comes after the split into words, so blanks or quotes in the address cannot
    // break it into several arguments.
    if (entry.find("%s") != std::string_view::npos) {
      for (auto& word : words) word = replace_all(std::move(word), "%s", url);
    } else {
      words.emplace_back(url);
    }
    commands.push_back(std::move(words));
  }
  return commands;
}

bool open_in_browser(const std::string& url) {
  const char* browser_env = std::getenv("BROWSER");
  const auto commands = browser_env && *browser_env ? browser_commands_from_env(browser_env, url) : [&] {
    auto defaults = platform::default_browser_commands();
    for (auto& command : defaults) command.push_back(url);
    return defaults;
  }();
  // The desktop's own opener is used only when $BROWSER is unset or empty and there are no default
  // commands. A $BROWSER that yields no command, such as ":", ends in false.
  if (commands.empty() && !(browser_env && *browser_env)) return platform::shell_open(url);
  for (const auto& command : commands) {
    if (platform::spawn_detached(command)) return true;
  }
  return false;
}

}  // namespace core
