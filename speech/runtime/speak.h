#pragma once
// Speech synthesis: the text preparation that decides what the voice may say.

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::speech {

// The text folded to plain ASCII for the English voice: typographic quotes, dashes and the
// ellipsis replaced, each digit and "%" spelled out between blanks. Throws
// std::invalid_argument when a byte of 128 or more remains.
std::string normalize_speech_text(std::string_view text);

// The entry words of the lexicon files (comma-separated paths), lower-cased. Throws
// std::invalid_argument "Cannot read pronunciation dictionary: <path>".
std::set<std::string> read_lexicon_words(const std::string& lexicon_list);

// The words of `text` (runs of letters and apostrophes beginning with a letter, lower-cased,
// trailing apostrophes dropped) that `words` lacks, sorted and without repeats.
std::set<std::string> missing_words(std::string_view text, const std::set<std::string>& words);

}  // namespace orvo::speech
