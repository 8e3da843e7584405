#pragma once
// Texts for the benchmarks that compare or sort Japanese text.

#include <random>
#include <string>

namespace qm::bench
{

// Random Japanese words of 2 to 8 characters: hiragana, katakana and common kanji.
inline std::u16string JapaneseWord(std::mt19937& aRandom)
{
    static const std::u16string alphabet =
        u"あいうえおかきくけこさしすせそたちつてとなにぬねのはひふへほまみむめもやゆよらりるれろわをん"
        u"アイウエオカキクケコサシスセソタチツテトナニヌネノハヒフヘホマミムメモヤユヨラリルレロワン"
        u"日本語東京大阪山川田中木林森石金銀花鳥風月";
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<int> length(2, 8);
    std::u16string word;
    for (int n = length(aRandom); n > 0; --n)
        word += alphabet[pick(aRandom)];
    return word;
}

} // namespace qm::bench
