#pragma once
// The study database's schema: the question table "qzsc" with the answer history "qzsc:qzrecord" and
// the program runs "qzsc:gcount" nested inside it, field names and order as the study program reads
// them, and the fixed lists its menus offer (the 23 middle categories under 9 main ones, the 66
// examinations). The test fixtures, the benchmarks and the builder of the delivered database all make
// the tables here, so every one of them meets the same types.
//
// Choices that the study program's statements rely on:
// - every text field is a wide (UTF-16) string, so "○", "×", "◆" and Japanese text store whatever the
//   code page of the client;
// - memos are wide-memo BLOBs and images graphic BLOBs;
// - MIS is a double, so that sum(mis)/count(id) divides as reals and gives a fraction;
// - qzsc has one key index, unique on id, which is also its default order;
// - the nested tables have no index, so they read in the order their rows were appended (the history's
//   CSV export and the run grid show them so).

#include "dictionary/qmsdDataDictionary.h"

#include <cstdint>

namespace qm
{

class TqmDatabase;

namespace study
{

inline constexpr char16_t cQuestionTable[] = u"qzsc";
inline constexpr char16_t cAnswerTable[] = u"qzsc:qzrecord";
inline constexpr char16_t cRunTable[] = u"qzsc:gcount";
inline constexpr char16_t cIdIndex[] = u"ById";

struct TCategory
{
    int32_t Number;
    const char16_t* Name;
    const char16_t* Main;
};

inline constexpr int32_t cCategoryCount = 23;
// In category_number order.
inline constexpr TCategory cCategories[cCategoryCount] = {
    {1, u"基礎理論", u"基礎理論"},
    {2, u"アルゴリズムとプログラミング", u"基礎理論"},
    {3, u"コンピュータ構成要素", u"コンピュータシステム"},
    {4, u"システム構成要素", u"コンピュータシステム"},
    {5, u"ソフトウェア", u"コンピュータシステム"},
    {6, u"ハードウェア", u"コンピュータシステム"},
    {7, u"ヒューマンインタフェース", u"技術要素"},
    {8, u"マルチメディア", u"技術要素"},
    {9, u"データベース", u"技術要素"},
    {10, u"ネットワーク", u"技術要素"},
    {11, u"セキュリティ", u"技術要素"},
    {12, u"システム開発技術", u"開発技術"},
    {13, u"ソフトウェア開発管理技術", u"開発技術"},
    {14, u"プロジェクトマネジメント", u"プロジェクトマネジメント"},
    {15, u"サービスマネジメント", u"サービスマネジメント"},
    {16, u"システム監査", u"サービスマネジメント"},
    {17, u"システム戦略", u"システム戦略"},
    {18, u"システム企画", u"システム戦略"},
    {19, u"経営戦略マネジメント", u"経営戦略"},
    {20, u"技術戦略マネジメント", u"経営戦略"},
    {21, u"ビジネスインダストリ", u"経営戦略"},
    {22, u"企業活動", u"企業と法務"},
    {23, u"法務", u"企業と法務"},
};

inline constexpr int32_t cMainCategoryCount = 9;
inline constexpr const char16_t* cMainCategories[cMainCategoryCount] = {
    u"基礎理論",
    u"コンピュータシステム",
    u"技術要素",
    u"開発技術",
    u"プロジェクトマネジメント",
    u"サービスマネジメント",
    u"システム戦略",
    u"経営戦略",
    u"企業と法務",
};

inline constexpr int32_t cExamCount = 66;
// Newest first, as the examination list shows them.
inline constexpr const char16_t* cExamNames[cExamCount] = {
    u"2023年春期ヴェスク1",     u"2023年春期ヴェスク2",     u"2022年秋期ヴェスク1",
    u"2022年秋期ヴェスク2",     u"2022年春期ヴェスク1",     u"2022年春期ヴェスク2",
    u"2021年秋期ヴェスク1",     u"2021年秋期ヴェスク2",     u"2021年春期ヴェスク1",
    u"2021年春期ヴェスク2",     u"2020年秋期ヴェスク1",     u"2020年秋期ヴェスク2",
    u"2019年秋期ヴェスク1",     u"2019年秋期ヴェスク2",     u"2019年春期ヴェスク1",
    u"2019年春期ヴェスク2",     u"2018年秋期ヴェスク1",     u"2018年秋期ヴェスク2",
    u"2018年春期ヴェスク1",     u"2018年春期ヴェスク2",     u"2017年秋期ヴェスク1",
    u"2017年秋期ヴェスク2",     u"2017年春期ヴェスク1",     u"2017年春期ヴェスク2",
    u"2016年秋期セキュリティ1", u"2016年秋期セキュリティ2", u"2016年春期セキュリティ1",
    u"2016年春期セキュリティ2", u"2015年秋期セキュリティ1", u"2015年秋期セキュリティ2",
    u"2015年春期セキュリティ1", u"2015年春期セキュリティ2", u"2014年秋期セキュリティ1",
    u"2014年秋期セキュリティ2", u"2014年春期セキュリティ1", u"2014年春期セキュリティ2",
    u"2013年秋期セキュリティ1", u"2013年秋期セキュリティ2", u"2013年春期セキュリティ1",
    u"2013年春期セキュリティ2", u"2012年秋期セキュリティ1", u"2012年秋期セキュリティ2",
    u"2012年春期セキュリティ1", u"2012年春期セキュリティ2", u"2011年秋期セキュリティ1",
    u"2011年秋期セキュリティ2", u"2011年春期セキュリティ1", u"2011年春期セキュリティ2",
    u"2010年秋期セキュリティ1", u"2010年秋期セキュリティ2", u"2010年春期セキュリティ1",
    u"2010年春期セキュリティ2", u"2009年秋期セキュリティ1", u"2009年秋期セキュリティ2",
    u"2009年春期セキュリティ1", u"2009年春期セキュリティ2", u"2008年情報セキュアド",
    u"2008年情報セキュリティ",  u"2007年情報セキュアド",    u"2007年情報セキュリティ",
    u"2006年情報セキュアド",    u"2006年情報セキュリティ",  u"2005年情報セキュアド",
    u"2004年情報セキュアド",    u"2003年情報セキュアド",    u"2002年情報セキュアド",
};

// Fills a new dictionary (the question table's) with the study schema.
void FillStudyDictionary(TqmDataDictionary& aDictionary);
// Makes the study tables in the database's folder; an existing qzsc is overwritten.
void CreateStudyTables(TqmDatabase& aDatabase);

} // namespace study
} // namespace qm
