/*
 * Fills the three study tables with invented data that depends only on a seed and the requested
 * sizes, and computes a checksum over what the tables hold. Questions are made first in memory,
 * then answers that point into them by index; the writers then append both, and the runs, through
 * batched inserts. Each kind of data draws from its own random stream, so the order of draws
 * within a stream is part of the result. The PNG figures are built here byte by byte, without an
 * image or compression library. The checksum reads the tables back through their fields, so it
 * covers stored values and not the generator's structures.
 */
#include "study/StudyData.h"

#include "study/StudySchema.h"

#include "client/dataset/Field.h"
#include "client/qmdbTable.h"

#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <span>
#include <string>

namespace qm::study
{
namespace
{

// ---------------------------------------------------------------------------------------------------
// Random values

class TRandom
{
  public:
    // Takes the seed as it is; GeneratePng uses this with seeds that are themselves output of
    // another stream.
    explicit TRandom(uint64_t aSeed) : fState(aSeed) {}
    // Streams of one seed that do not overlap: the seed mixed with a tag.
    TRandom(uint64_t aSeed, uint64_t aTag) : fState(Mix(aSeed ^ Mix(aTag + 0x9E3779B97F4A7C15ull))) {}

    // The step is odd, so the state passes through all 2^64 values before it repeats, and the
    // mixing turns that plain count into scattered bits.
    uint64_t Next()
    {
        fState += 0x9E3779B97F4A7C15ull;
        return Mix(fState);
    }
    // 0 <= result < aBound, by the high half of a 128-bit product (no modulo bias worth a retry here).
    uint64_t Below(uint64_t aBound) { return uint64_t((unsigned __int128)Next() * aBound >> 64); }
    // The overloads return the type of their bound, so int arithmetic at the callers stays int.
    // The bound must not be negative, as it would become a huge unsigned one.
    int32_t Below(int32_t aBound) { return int32_t(Below(uint64_t(aBound))); }
    uint32_t Below(uint32_t aBound) { return uint32_t(Below(uint64_t(aBound))); }
    // True for the draws 0 to aPerMille - 1 of 1000: 125 means one in eight, 0 never and 1000
    // always.
    bool Chance(int32_t aPerMille) { return Below(1000) < aPerMille; }

  private:
    // Each step can be undone (a shifted xor, a product with an odd number), so different inputs
    // never give the same output.
    static uint64_t Mix(uint64_t z)
    {
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    uint64_t fState;
};

// Tags that keep the streams apart. Question tags are shifted above bit 31 and joined with an
// index, while the others are used bare, so no two coincide. A new stream needs an unused value;
// renumbering changes the generated data.
enum TStream : uint64_t
{
    rsQuestion = 1,
    rsAnswers,
    rsRuns,
};

// ---------------------------------------------------------------------------------------------------
// Texts

// Five keywords for each middle category, in category order.
constexpr const char16_t* cKeywords[cCategoryCount][5] = {
    {u"2進数", u"論理演算", u"確率", u"待ち行列", u"符号化"},
    {u"スタック", u"キュー", u"二分探索", u"クイックソート", u"再帰"},
    {u"キャッシュメモリ", u"パイプライン", u"割込み", u"主記憶", u"入出力インタフェース"},
    {u"稼働率", u"RAID", u"クラスタ", u"仮想化", u"MTBF"},
    {u"OS", u"プロセス", u"仮想記憶", u"ファイルシステム", u"オープンソース"},
    {u"論理回路", u"フリップフロップ", u"センサ", u"組込みシステム", u"電力制御"},
    {u"ユーザビリティ", u"アクセシビリティ", u"GUI", u"画面設計", u"UX"},
    {u"圧縮", u"画像形式", u"音声符号化", u"色空間", u"ストリーミング"},
    {u"正規化", u"SQL", u"トランザクション", u"排他制御", u"インデックス"},
    {u"TCP/IP", u"DNS", u"ルーティング", u"VLAN", u"無線LAN"},
    {u"公開鍵暗号", u"ファイアウォール", u"フィッシング", u"デジタル署名", u"ハッシュ関数"},
    {u"要件定義", u"テスト技法", u"レビュー", u"モジュール設計", u"結合テスト"},
    {u"アジャイル", u"構成管理", u"開発プロセス", u"ライセンス", u"保守"},
    {u"WBS", u"クリティカルパス", u"EVM", u"リスク管理", u"ステークホルダ"},
    {u"SLA", u"インシデント管理", u"問題管理", u"変更管理", u"サービスデスク"},
    {u"監査証跡", u"内部統制", u"監査手続", u"監査報告", u"ITガバナンス"},
    {u"エンタープライズアーキテクチャ", u"BPR", u"クラウド", u"SOA", u"情報システム戦略"},
    {u"要求分析", u"RFP", u"費用対効果", u"調達", u"業務モデル"},
    {u"SWOT分析", u"PPM", u"バランススコアカード", u"コアコンピタンス", u"マーケティング"},
    {u"技術ロードマップ", u"イノベーション", u"特許戦略", u"MOT", u"産学連携"},
    {u"ERP", u"CRM", u"IoT", u"電子商取引", u"POS"},
    {u"損益分岐点", u"財務諸表", u"在庫管理", u"意思決定", u"組織形態"},
    {u"著作権", u"個人情報保護", u"不正アクセス禁止法", u"労働者派遣", u"契約"},
};

// Indexed by the 0-based choice, for the answer text as well as for the columns that store the
// correct and the given choice.
constexpr const char16_t* cChoices[4] = {u"ア", u"イ", u"ウ", u"エ"};

constexpr const char16_t* cSettings[] = {
    u"ある企業では，業務の効率化を目的として情報システムの見直しを進めている。",
    u"次の条件で運用されているシステムについて考える。",
    u"新しく導入するサービスの設計にあたり，担当者が検討した内容を次に示す。",
    u"表は，ある期間における処理件数と応答時間の関係を示したものである。",
    u"図のような構成のシステムで，各装置は互いに独立して動作するものとする。",
    u"利用者からの問合せが増えたため，運用手順の見直しが求められている。",
};
// Each follows the keyword.
constexpr const char16_t* cStems[] = {
    u"に関する記述のうち，最も適切なものはどれか。",
    u"の説明として，適切なものはどれか。",
    u"の特徴として，最も適切なものはどれか。",
    u"を利用する目的として，適切なものはどれか。",
    u"について述べたものとして，誤っているものはどれか。",
};
// These also follow the keyword. They are drawn without regard to which choice counts as correct,
// so the text itself does not reveal the answer.
constexpr const char16_t* cClaims[] = {
    u"によって処理の順序が保証される。",
    u"を用いると保守の手間が大きく減る。",
    u"は利用者の操作を記録するための仕組みである。",
    u"では複数の要素を同時に扱うことができない。",
    u"の導入には専用の装置が必ず必要となる。",
    u"は費用よりも品質を優先する考え方である。",
    u"によってデータの一貫性が保たれる。",
    u"は外部からの攻撃を検知するための手段である。",
};
constexpr const char16_t* cExplanations[] = {
    u"正解の選択肢は，この用語の基本的な性質をそのまま述べている。",
    u"他の選択肢は，よく似た用語と取り違えた説明になっている。",
    u"試験で繰り返し問われる重要な用語なので，定義を正確に覚えておきたい。",
    u"実際の業務では，目的と制約を整理したうえで適用範囲を決めることが大切である。",
    u"計算問題として出題される場合は，単位をそろえてから式に当てはめると誤りが少ない。",
    u"関連する用語との違いを表にまとめると，理解が深まる。",
    u"過去の出題では，図や表を読み取って判断する形式も見られる。",
    u"選択肢の文末表現に注目すると，誤りを含むものを見分けやすい。",
    u"なお，この分野の用語は改訂によって意味が広がることがあるため注意が必要である。",
    u"手順を一つずつ追っていけば，答えは自然に導かれる。",
};
// Some hold a line break, a comma or a double quote, as key points typed by a learner do.
constexpr const char16_t* cPoints[] = {
    u"定義と目的をセットで覚える。",
    u"似た用語との違いを説明できるようにする。",
    u"計算の手順を一度は自分で書いてみる。",
    u"図で全体像をつかむ。",
    u"「必ず」「すべて」を含む選択肢は疑う。",
    u"出題頻度が高い。\r\n直前にもう一度見直す。",
    u"順番は,入力→処理→出力。",
    u"\"基本\"の三語を押さえる。",
};

// The list length comes from the array type, so lists can grow freely, but a changed length alters
// what an existing seed picks.
template <size_t N> const char16_t* Pick(TRandom& aRandom, const char16_t* const (&aTexts)[N])
{
    return aTexts[aRandom.Below(uint64_t(N))];
}

// The digits and the minus sign are ASCII, so widening char by char gives valid UTF-16.
std::u16string Decimal(int64_t aValue)
{
    const std::string text = std::to_string(aValue);
    return std::u16string(text.begin(), text.end());
}

// ---------------------------------------------------------------------------------------------------
// PNG images

constexpr std::array<uint32_t, 256> cCrcTable = []
{
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n)
    {
        // Each entry is its index after eight shift steps of the reflected CRC-32. For n = 128
        // seven shifts leave 1, and the eighth drops that bit and leaves 0xEDB88320.
        uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}();

// PNG numbers and the zlib checksum go high byte first: 64 becomes 00 00 00 40.
void PutBigEndian(std::vector<uint8_t>& aBytes, uint32_t aValue)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        aBytes.push_back(uint8_t(aValue >> shift));
}

// Length, type, data and the CRC of type and data.
void PutChunk(std::vector<uint8_t>& aPng, const char (&aType)[5], std::span<const uint8_t> aData)
{
    // The length counts the data alone, not the type or the CRC; IEND therefore has length 0 but
    // still a CRC over its four type letters.
    PutBigEndian(aPng, uint32_t(aData.size()));
    // Remembered as an offset because the inserts below may move the vector's storage.
    const size_t typeAt = aPng.size();
    aPng.insert(aPng.end(), aType, aType + 4);
    aPng.insert(aPng.end(), aData.begin(), aData.end());
    // PNG starts the CRC with all bits set and stores it inverted, hence the final xor.
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = typeAt; i < aPng.size(); ++i)
        crc = cCrcTable[(crc ^ aPng[i]) & 0xFF] ^ (crc >> 8);
    PutBigEndian(aPng, crc ^ 0xFFFFFFFFu);
}

// A zlib stream of stored deflate blocks: valid for every reader, and no compressor to depend on.
std::vector<uint8_t> StoredZlib(std::span<const uint8_t> aData)
{
    // The zlib header: deflate with a 32 KB window. Read as one big-endian number the two bytes
    // must be divisible by 31, and 0x7801 is 31 * 991.
    std::vector<uint8_t> out{0x78, 0x01};
    size_t at = 0;
    // The body runs at least once, so empty data still yields the one final block a deflate stream
    // must have.
    do
    {
        // A stored block has a 16-bit length. 70000 bytes become blocks of 65535 and 4465, and
        // only the second is marked last.
        const size_t length = std::min<size_t>(aData.size() - at, 65535);
        const bool last = at + length == aData.size();
        // Bit 0 marks the final block and the two bits above it are 0 for a stored one. Stored
        // data ends on a byte boundary, so each block header can start with a whole byte.
        out.push_back(last ? 1 : 0);
        // The length goes low byte first, followed by its complement, which readers compare; this
        // is the opposite byte order to the checksum at the end.
        out.push_back(uint8_t(length));
        out.push_back(uint8_t(length >> 8));
        out.push_back(uint8_t(~length));
        out.push_back(uint8_t(~length >> 8));
        out.insert(out.end(), aData.begin() + ptrdiff_t(at), aData.begin() + ptrdiff_t(at + length));
        at += length;
    } while (at < aData.size());
    // Adler-32 of the uncompressed data. Reducing at every byte keeps both sums below 65521, so
    // neither can overflow; a single zero byte gives a = 1, b = 1 and thus 0x00010001.
    uint32_t a = 1, b = 0;
    for (uint8_t byte : aData)
    {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    PutBigEndian(out, b << 16 | a);
    return out;
}

} // namespace

// One seed gives the same image bytes each time. Size, colours and box are drawn in a fixed order,
// and moving one draw changes those after it.
std::vector<uint8_t> GeneratePng(uint64_t aSeed)
{
    TRandom random(aSeed);
    // Widths run from 24 to 64 and heights from 16 to 48. The box arithmetic below relies on the
    // lower limits to keep its bounds positive.
    const uint32_t width = 24 + uint32_t(random.Below(41));
    const uint32_t height = 16 + uint32_t(random.Below(33));
    // A frame and a filled box in two colours on white: a figure's outline.
    std::array<uint8_t, 3> ink, fill;
    // Ink channels stay below 128 and fill channels at 128 or above, so the frame is always darker
    // than the box.
    for (uint8_t& c : ink)
        c = uint8_t(random.Below(128));
    for (uint8_t& c : fill)
        c = uint8_t(128 + random.Below(128));
    // The box keeps clear of the frame by at least one white pixel on each side. At width 24 the
    // left edge is 2 to 13, so the draw for the right edge has a bound of at least 9, and the
    // exclusive right edge is at most 22.
    const uint32_t boxLeft = 2 + uint32_t(random.Below(width / 2));
    const uint32_t boxTop = 2 + uint32_t(random.Below(height / 2));
    const uint32_t boxRight = boxLeft + 1 + uint32_t(random.Below(width - boxLeft - 2));
    const uint32_t boxBottom = boxTop + 1 + uint32_t(random.Below(height - boxTop - 2));
    std::vector<uint8_t> pixels;
    // Every row is one filter byte and three bytes per pixel; the largest image, 64 by 48, takes
    // 48 * 193 = 9264 bytes.
    pixels.reserve(size_t(height) * (width * 3 + 1));
    for (uint32_t y = 0; y < height; ++y)
    {
        pixels.push_back(0); // no filter
        for (uint32_t x = 0; x < width; ++x)
        {
            const bool frame = x == 0 || y == 0 || x == width - 1 || y == height - 1;
            const bool box = x >= boxLeft && x < boxRight && y >= boxTop && y < boxBottom;
            for (int c = 0; c < 3; ++c)
                pixels.push_back(frame ? ink[size_t(c)] : box ? fill[size_t(c)] : 0xFF);
        }
    }
    std::vector<uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    PutBigEndian(header, width);
    PutBigEndian(header, height);
    header.insert(header.end(), {8, 2, 0, 0, 0}); // 8 bits, RGB, deflate, no filter choice, no interlace
    // PNG requires IHDR first and IEND last.
    PutChunk(png, "IHDR", header);
    PutChunk(png, "IDAT", StoredZlib(pixels));
    PutChunk(png, "IEND", {});
    return png;
}

namespace
{

// ---------------------------------------------------------------------------------------------------
// The data

constexpr int32_t cQuestionsPerExam = 80;
constexpr int64_t cSecondsPerDay = 86400;

// What the history repeats of a question; the memos are made only when the question is written.
struct TQuestion
{
    // 1-based, one more than the question's index in the vector.
    int32_t Id;
    int32_t Exam;
    int32_t Number;
    int32_t Category; // 0-based
    // Points to a string literal in cKeywords, so copies of the question may share it and nobody
    // frees it.
    const char16_t* Keyword;
    int32_t Correct; // 0-based choice
    // 50 to 549: how often learners miss this question, which gives the history easy and hard
    // questions.
    int32_t WrongPerMille;
};

// One row of the history. The vector holds these in time order, and WriteQuestions relies on that.
struct TAnswer
{
    // An index into the question vector, not the stored id.
    int32_t Question; // 0-based
    int32_t Choice;
    // Never decreases from one answer to the next and stays below the length of the study period.
    int64_t Second; // from the first day
    // From 5 to 123, or up to 362 for the one in ten that counts as slow.
    int32_t AnswerSeconds;
};

// Depends only on the seed and the index, so a larger bank starts with the same questions as a
// smaller one.
TQuestion MakeQuestion(uint64_t aSeed, int32_t aIndex)
{
    TRandom random(aSeed, rsQuestion << 32 | uint64_t(aIndex));
    TQuestion q;
    q.Id = aIndex + 1;
    // A bank larger than all examinations goes round them again with higher numbers, so that no two
    // questions share an examination and number.
    q.Exam = aIndex / cQuestionsPerExam % cExamCount;
    // Index 5 gets number 6. The question with the same place in the second round, index 80 *
    // cExamCount + 5, falls in the same examination but gets number 86.
    q.Number = aIndex / (cQuestionsPerExam * cExamCount) * cQuestionsPerExam + aIndex % cQuestionsPerExam + 1;
    // Round the categories, so any 23 consecutive questions cover them all.
    q.Category = aIndex % cCategoryCount;
    q.Keyword = cKeywords[q.Category][random.Below(5)];
    q.Correct = random.Below(4);
    q.WrongPerMille = 50 + random.Below(500);
    return q;
}

// The memos and marks of a question come from their own stream, so that the history's stream does not
// depend on them.
struct TQuestionTexts
{
    std::u16string State, Answer, Explain, Point;
    std::vector<uint8_t> Figure, ExplainFigure;
    // Null leaves the field unset, which differs from the mark that is a single blank.
    const char16_t* Mark = nullptr;
};

// Called while a row is being written, so the texts and images of only one question are in memory
// at a time.
TQuestionTexts MakeTexts(uint64_t aSeed, const TQuestion& aQuestion)
{
    // Bit 31 separates this stream from the one in MakeQuestion, whose index is a non-negative
    // int32_t and leaves that bit clear.
    TRandom random(aSeed, rsQuestion << 32 | 1ull << 31 | uint64_t(aQuestion.Id));
    const std::u16string keyword = aQuestion.Keyword;
    TQuestionTexts t;
    // The count is drawn once, when the loop starts: none, one or two sentences, possibly the same
    // one twice.
    for (int32_t i = random.Below(3); i > 0; --i)
        t.State += Pick(random, cSettings);
    t.State += u"問" + Decimal(aQuestion.Number) + u"　" + keyword + Pick(random, cStems);
    for (int32_t c = 0; c < 4; ++c)
    {
        // The line break stands between choices, so the text does not end with one.
        if (c > 0) t.Answer += u"\r\n";
        t.Answer += std::u16string(cChoices[c]) + u"　" + keyword + Pick(random, cClaims);
    }
    t.Explain = u"【解説】正解は" + std::u16string(cChoices[aQuestion.Correct]) + u"である。";
    for (int32_t i = 6 + random.Below(7); i > 0; --i)
        t.Explain += Pick(random, cExplanations);
    t.Point = keyword + u"：";
    for (int32_t i = 1 + random.Below(3); i > 0; --i)
        t.Point += Pick(random, cPoints);
    // The image gets a seed of its own, so the number of draws inside GeneratePng does not shift
    // the values that follow here.
    if (random.Chance(125)) t.Figure = GeneratePng(random.Next());
    if (random.Chance(80)) t.ExplainFigure = GeneratePng(random.Next());
    // Of 100 draws, 0 to 7 give the sign, 8 to 10 the blank and the other 89 no mark.
    const int32_t mark = random.Below(100);
    t.Mark = mark < 8 ? u"◆" : mark < 11 ? u" " : nullptr;
    return t;
}

// Random answers go to the first four fifths of the bank, but to no fewer than its first 23
// questions: 100 questions give 80, 25 give 23, and a bank of 20 is used whole.
std::vector<TAnswer> MakeAnswers(uint64_t aSeed, const TStudyDataSize& aSize,
                                 const std::vector<TQuestion>& aQuestions)
{
    std::vector<TAnswer> answers;
    // Without a question there is nothing to point at, and the remainder below would divide by
    // zero.
    if (aQuestions.empty()) return answers;
    TRandom random(aSeed, rsAnswers);
    // A fifth of a large bank is never answered; the first 23 questions, one of each category, always.
    const int32_t studied = std::max(std::min(aSize.Questions, cCategoryCount), aSize.Questions * 4 / 5);
    constexpr int64_t span = int64_t(cStudyDays) * cSecondsPerDay;
    answers.reserve(size_t(aSize.Answers));
    for (int32_t j = 0; j < aSize.Answers; ++j)
    {
        TAnswer a;
        // The first answers take the questions in turn, so each category appears early; the
        // remainder wraps round when the bank has fewer than 23. Later answers pick at random.
        a.Question = j < cCategoryCount ? j % aSize.Questions : random.Below(studied);
        const TQuestion& q = aQuestions[size_t(a.Question)];
        // A wrong choice moves 1 to 3 places on, modulo 4, so it can never land on the correct
        // one: from 2 it goes to 3, 0 or 1.
        a.Choice = random.Chance(q.WrongPerMille) ? (q.Correct + 1 + random.Below(3)) % 4 : q.Correct;
        // Spread in order over the two years: answer j falls in the j-th slice.
        a.Second = (int64_t(j) * span + int64_t(random.Below(uint64_t(span)))) / aSize.Answers;
        // Mostly under a minute and a half; slow answers now and then.
        a.AnswerSeconds =
            5 + random.Below(60) + random.Below(60) + (random.Chance(100) ? random.Below(240) : 0);
        answers.push_back(a);
    }
    return answers;
}

// The integer division drops the time of day: second 90000 gives the first day plus 1.
TDateTime DayOf(int64_t aSecond)
{
    return StudyFirstDay() + double(aSecond / cSecondsPerDay);
}
// Keeps the time of day as a fraction: second 90000 gives the first day plus about 1.0417.
TDateTime MomentOf(int64_t aSecond)
{
    return StudyFirstDay() + double(aSecond) / double(cSecondsPerDay);
}
// A length of time as a fraction of a day, with no date added: 5400 seconds are 0.0625.
TDateTime Duration(int64_t aSeconds)
{
    return double(aSeconds) / double(cSecondsPerDay);
}

// Components made with qmNew are released through qmFree, not with delete, so the smart pointer
// needs its own deleter.
struct TFreeComponent
{
    void operator()(TComponent* aComponent) const { qmFree(aComponent); }
};
using TTable = std::unique_ptr<TqmTable, TFreeComponent>;

// Opens a table that must already exist; nothing here creates or empties it.
TTable OpenTable(TqmDatabase& aDatabase, const char16_t* aName)
{
    // Owned from the start, so an exception from the calls below does not leak it.
    TTable table(qmNew<TqmTable>(nullptr));
    // The database and the name tell Open what to open, so both are set first.
    table->SetDatabase(&aDatabase);
    table->SetTableName(aName);
    table->Open();
    return table;
}

// The fields of a table by name, looked up once.
template <size_t N> std::array<TField*, N> FieldsByName(TqmTable& aTable, const char16_t* const (&aNames)[N])
{
    std::array<TField*, N> fields;
    for (size_t i = 0; i < N; ++i)
        fields[i] = aTable.FieldByName(aNames[i]);
    return fields;
}

// Inserts are collected and sent to the engine a megabyte at a time: each batch is a commit, and
// larger batches gained little more.
constexpr int32_t cBatchBytes = 1024 * 1024;

// Frames the inserts of one table. aFill gets the row number and only sets fields; Append and Post
// stay here, so a filler that returns early still has its row posted.
template <class F> void AppendAll(TqmTable& aTable, int32_t aCount, F aFill)
{
    aTable.BeginBatchAppend(cBatchBytes);
    for (int32_t i = 0; i < aCount; ++i)
    {
        aTable.Append();
        aFill(i);
        aTable.Post();
    }
    // Ends the batch begun above, once the last row is posted.
    aTable.EndBatchAppend();
}

// What the question table and the history both hold of a question (field names ignore letter case).
struct TQuestionFields
{
    // The order of the names must match the indices used in Set.
    explicit TQuestionFields(TqmTable& aTable)
        : Fields(FieldsByName(aTable, {u"exam_name", u"number", u"category", u"category_number",
                                       u"category_main", u"keyword"}))
    {
    }
    void Set(const TQuestion& aQuestion) const
    {
        const TCategory& category = cCategories[aQuestion.Category];
        Fields[0]->SetAsString(cExamNames[aQuestion.Exam]);
        Fields[1]->SetAsInteger(aQuestion.Number);
        Fields[2]->SetAsString(category.Name);
        Fields[3]->SetAsInteger(category.Number);
        Fields[4]->SetAsString(category.Main);
        Fields[5]->SetAsString(aQuestion.Keyword);
    }

    // Borrowed from the table, so this object must not outlive it; the writers declare the table
    // first.
    std::array<TField*, 6> Fields;
};

// Null leaves the field as Append made it instead of storing an empty text.
void SetText(TField* aField, const char16_t* aText)
{
    if (aText) aField->SetAsString(aText);
}

void WriteQuestions(TqmDatabase& aDatabase, uint64_t aSeed, const std::vector<TQuestion>& aQuestions,
                    const std::vector<TAnswer>& aAnswers)
{
    // Index of each question's last answer, or -1 for none. Answers are in time order, so the
    // later one simply overwrites the earlier.
    std::vector<int32_t> latest(aQuestions.size(), -1);
    for (size_t j = 0; j < aAnswers.size(); ++j)
        latest[size_t(aAnswers[j].Question)] = int32_t(j);
    TTable table = OpenTable(aDatabase, cQuestionTable);
    const TQuestionFields asked(*table);
    // Names and bindings are matched by position alone; a name added or moved in the list needs
    // the same change here.
    const auto [id, state, figure, answer, correct, explain, explainFigure, point, hantei, ckmark,
                studyDate] =
        FieldsByName(*table, {u"id", u"quest_state", u"quest_fig", u"ANSWER", u"correct", u"EXPLAIN_STATE",
                              u"EXPLAIN_FIG", u"point", u"hantei", u"ckmark", u"study_date"});
    AppendAll(*table, int32_t(aQuestions.size()),
              [&](int32_t i)
              {
                  const TQuestion& q = aQuestions[size_t(i)];
                  const TQuestionTexts t = MakeTexts(aSeed, q);
                  id->SetAsInteger(q.Id);
                  asked.Set(q);
                  state->SetAsString(t.State);
                  // Questions without a figure leave the field unset rather than storing zero
                  // bytes.
                  if (!t.Figure.empty()) figure->SetAsBytes(t.Figure);
                  answer->SetAsString(t.Answer);
                  correct->SetAsString(cChoices[q.Correct]);
                  explain->SetAsString(t.Explain);
                  if (!t.ExplainFigure.empty()) explainFigure->SetAsBytes(t.ExplainFigure);
                  point->SetAsString(t.Point);
                  SetText(ckmark, t.Mark);
                  // The result and date repeat the question's last row in the history, so both
                  // tables agree. A question never answered leaves both fields unset.
                  if (const int32_t j = latest[size_t(i)]; j >= 0)
                  {
                      const TAnswer& a = aAnswers[size_t(j)];
                      hantei->SetAsString(a.Choice == q.Correct ? u"○" : u"×");
                      studyDate->SetAsDateTime(DayOf(a.Second));
                  }
              });
}

// Appends in vector order, so the history is stored by time. Each row repeats the question's
// examination, category and keyword beside its id.
void WriteAnswers(TqmDatabase& aDatabase, const std::vector<TQuestion>& aQuestions,
                  const std::vector<TAnswer>& aAnswers)
{
    TTable table = OpenTable(aDatabase, cAnswerTable);
    const TQuestionFields asked(*table);
    const auto [ans, hantei, dateTime, id, mis, studyDate, ansTime] =
        FieldsByName(*table, {u"ANS", u"HANTEI", u"DATE_TIME", u"ID", u"MIS", u"study_date", u"ans_time"});
    AppendAll(*table, int32_t(aAnswers.size()),
              [&](int32_t j)
              {
                  const TAnswer& a = aAnswers[size_t(j)];
                  const TQuestion& q = aQuestions[size_t(a.Question)];
                  const bool wrong = a.Choice != q.Correct;
                  asked.Set(q);
                  ans->SetAsString(cChoices[a.Choice]);
                  hantei->SetAsString(wrong ? u"×" : u"○");
                  dateTime->SetAsDateTime(MomentOf(a.Second));
                  id->SetAsInteger(q.Id);
                  mis->SetAsInteger(wrong ? 1 : 0);
                  studyDate->SetAsDateTime(DayOf(a.Second));
                  ansTime->SetAsDateTime(Duration(a.AnswerSeconds));
              });
}

// With aRuns = 0 the filler is never called, so its division by aRuns does not happen.
void WriteRuns(TqmDatabase& aDatabase, uint64_t aSeed, int32_t aRuns)
{
    TRandom random(aSeed, rsRuns);
    constexpr int64_t span = int64_t(cStudyDays) * cSecondsPerDay;
    TTable table = OpenTable(aDatabase, cRunTable);
    const auto [start, end, studyTime, studyDate, studySec] = FieldsByName(
        *table, {u"START_DATE_TIME", u"END_DATE_TIME", u"STUDY_TIME", u"STUDY_DATE", u"STUDY_SEC"});
    AppendAll(*table, aRuns,
              [&](int32_t k)
              {
                  // Run k starts within the k-th equal slice of the period, so starts never go
                  // backwards: of four runs, number 1 starts in the second quarter.
                  const int64_t started = (int64_t(k) * span + int64_t(random.Below(uint64_t(span)))) / aRuns;
                  // Between 300 and 7499 seconds. It is drawn before the abnormal ending is
                  // decided, so every run takes three draws and the later ones do not depend on
                  // that outcome.
                  const int64_t seconds = 300 + int64_t(random.Below(7200));
                  start->SetAsDateTime(MomentOf(started));
                  // A run that ended abnormally keeps only its start.
                  if (random.Chance(50)) return;
                  end->SetAsDateTime(MomentOf(started + seconds));
                  studyTime->SetAsDateTime(Duration(seconds));
                  // The day the run ended, which is the next one for a run that passes midnight.
                  studyDate->SetAsDateTime(DayOf(started + seconds));
                  studySec->SetAsInteger(int32_t(seconds));
              });
}

// FNV-1a, 64 bits.
class TChecksum
{
  public:
    // Continues the running sum, so the order of the calls matters, not just the bytes.
    void Add(const void* aData, size_t aSize)
    {
        for (size_t i = 0; i < aSize; ++i)
            fSum = (fSum ^ static_cast<const uint8_t*>(aData)[i]) * 0x100000001B3ull;
    }
    // Hashes the value as it lies in memory, so it suits only types without padding or pointers;
    // text has its own overload.
    template <class T> void Add(const T& aValue) { Add(&aValue, sizeof aValue); }
    void Add(const std::u16string& aText)
    {
        // The length goes first, so that "ab" followed by "c" differs from "a" followed by "bc".
        Add(aText.size());
        Add(aText.data(), aText.size() * sizeof(char16_t));
    }
    uint64_t Sum() const { return fSum; }

  private:
    uint64_t fSum = 0xCBF29CE484222325ull;
};

// The null flag is added for every field, which keeps a null apart from a zero or an empty text.
void AddValue(TChecksum& aSum, const TField& aField)
{
    aSum.Add(aField.IsNull());
    if (aField.IsNull()) return;
    switch (aField.DataType())
    {
    case ftInteger:
    case ftSmallint:
    case ftWord:
        aSum.Add(aField.AsInteger());
        break;
    case ftFloat:
        // The bit pattern is hashed rather than a rounded text, so even the smallest difference in
        // a stored number shows.
        aSum.Add(std::bit_cast<uint64_t>(aField.AsFloat()));
        break;
    case ftDate:
    case ftTime:
    case ftDateTime:
        aSum.Add(std::bit_cast<uint64_t>(aField.AsDateTime()));
        break;
    case ftBlob:
    case ftGraphic:
    {
        const std::vector<uint8_t> bytes = aField.AsBytes();
        // The size first, as for texts, marks where one value ends and the next begins.
        aSum.Add(bytes.size());
        aSum.Add(bytes.data(), bytes.size());
        break;
    }
    default:
        aSum.Add(aField.AsString());
    }
}

} // namespace

// Counted back from a fixed end day that is itself excluded: the last answer can fall no later
// than the day before it.
TDateTime StudyFirstDay()
{
    return EncodeDate(2023, 10, 15) - cStudyDays;
}

// The answers need the finished questions, and the question table needs the answers for its latest
// results, so both vectors are complete before anything is written. The rows are added to whatever
// the tables already hold.
void GenerateStudyData(TqmDatabase& aDatabase, uint64_t aSeed, const TStudyDataSize& aSize)
{
    std::vector<TQuestion> questions;
    questions.reserve(size_t(aSize.Questions));
    for (int32_t i = 0; i < aSize.Questions; ++i)
        questions.push_back(MakeQuestion(aSeed, i));
    const std::vector<TAnswer> answers = MakeAnswers(aSeed, aSize, questions);
    WriteQuestions(aDatabase, aSeed, questions, answers);
    WriteAnswers(aDatabase, questions, answers);
    WriteRuns(aDatabase, aSeed, aSize.Runs);
}

// Reads the tables in a fixed order and each in the order its rows and fields come, so the same
// rows stored in another order give another sum.
uint64_t StudyDataChecksum(TqmDatabase& aDatabase)
{
    TChecksum sum;
    for (const char16_t* name : {cQuestionTable, cAnswerTable, cRunTable})
    {
        TTable table = OpenTable(aDatabase, name);
        // The name separates the tables, so rows moved from one to the next would not go
        // unnoticed.
        sum.Add(std::u16string(name));
        for (table->First(); !table->Eof(); table->Next())
            for (int i = 0; i < table->FieldCount(); ++i)
                AddValue(sum, *table->Fields()[i]);
    }
    return sum.Sum();
}

} // namespace qm::study
