// Parameter and index definitions: the types parameters take from their setters and values, their
// buffers, copies between lists and from fields; index definitions found by name and by fields.

#include "MemoryDataSet.h"

#include "client/dataset/FieldClasses.h"
#include "client/dataset/IndexDefs.h"
#include "client/dataset/Params.h"

#include <gtest/gtest.h>

#include <cstring>

namespace qm::test
{
namespace
{

// One parameter goes through all the setter cases in turn, so each setter must replace the type
// left by the one before it, not only fill in an unknown one. SetAsString comes first, while the
// type is still ftUnknown; directly behind SetAsWideString it would keep ftWideString.
TEST(ParamsTest, SettersAndValuesGiveTheParameterItsType)
{
    TParams params;
    TParam* p = params.CreateParam(ftUnknown, u"nowhantei", ptInput);
    struct
    {
        // A plain function pointer is enough because the lambdas capture nothing; one with a
        // capture would not convert to it.
        void (*Set)(TParam&);
        TFieldType Type;
        Variant Value;
    } const cases[] = {
        {[](TParam& q) { q.SetAsString(u"○"); }, ftString, Variant(u"○")},
        {[](TParam& q) { q.SetAsFloat(12.5); }, ftFloat, Variant(12.5)},
        {[](TParam& q) { q.SetAsDate(45214.0); }, ftDate, Variant::FromDate(45214.0)},
        {[](TParam& q) { q.SetAsInteger(-3); }, ftInteger, Variant(-3)},
        {[](TParam& q) { q.SetAsLargeInt(1LL << 40); }, ftLargeint, Variant(1LL << 40)},
        {[](TParam& q) { q.SetAsBoolean(true); }, ftBoolean, Variant(true)},
        {[](TParam& q) { q.SetAsCurrency(12345); }, ftCurrency, Variant::FromCurrency(12345)},
        {[](TParam& q) { q.SetAsWideString(u"wide"); }, ftWideString, Variant(u"wide")},
        {[](TParam& q) {
             q.SetAsBlob({1, 2});
         },
         ftBlob, Variant(std::vector<uint8_t>{1, 2})},
    };
    for (const auto& c : cases)
    {
        c.Set(*p);
        EXPECT_EQ(p->DataType(), c.Type);
        EXPECT_TRUE(p->Value() == c.Value);
        EXPECT_TRUE(p->Bound());
    }
    // Text keeps a text type the parameter already has.
    p->SetDataType(ftWideString);
    // Setting a type drops the value: the bytes {1, 2} of the last case are gone before the text
    // is set.
    EXPECT_TRUE(p->IsNull());
    p->SetAsString(u"x");
    EXPECT_EQ(p->DataType(), ftWideString);

    // A value gives a parameter without type the value's type; a typed one keeps its own.
    struct
    {
        // The type taken from a value is not always the one the matching setter gives: a currency
        // value makes ftBCD where SetAsCurrency makes ftCurrency, a date value ftDateTime where
        // SetAsDate makes ftDate, and UTF-16 text ftWideString where SetAsString makes ftString.
        Variant Value;
        TFieldType Type;
    } const values[] = {
        {Variant(int16_t(1)), ftSmallint},
        {Variant(7), ftInteger},
        {Variant(1.5), ftFloat},
        {Variant::FromCurrency(1), ftBCD},
        {Variant::FromDate(1.5), ftDateTime},
        {Variant(true), ftBoolean},
        {Variant(u"t"), ftWideString},
        {Variant(std::string("a")), ftString},
        {Variant(5LL), ftLargeint},
        {Variant(std::vector<uint8_t>{1}), ftBlob},
    };
    for (const auto& v : values)
    {
        // Each row needs a new parameter, since SetValue would leave the type taken from the row
        // before. The list has to accept the repeated name "v".
        TParam* q = params.CreateParam(ftUnknown, u"v", ptInput);
        q->SetValue(v.Value);
        EXPECT_EQ(q->DataType(), v.Type) << int(v.Value.VarType());
    }
    TParam* typed = params.CreateParam(ftFloat, u"typed", ptInput);
    typed->SetValue(Variant(3));
    EXPECT_EQ(typed->DataType(), ftFloat);
    EXPECT_DOUBLE_EQ(typed->AsFloat(), 3.0);
    typed->SetValue(Variant::Null());
    EXPECT_TRUE(typed->IsNull());
    // Null and unbound are separate states: Clear takes the bound mark away, while AssignField
    // below leaves a parameter that is null and still bound.
    typed->Clear();
    EXPECT_FALSE(typed->Bound());
}

TEST(ParamsTest, DataIsTheFieldBufferOfTheParametersType)
{
    TParam p;
    // Sizes the buffer by GetDataSize and lets GetData fill it, so the two must agree on the
    // length for every type, terminators included. It holds p by reference and so reads whatever
    // was set last.
    auto bytes = [&]
    {
        std::vector<uint8_t> b(size_t(p.GetDataSize()));
        p.GetData(b.data());
        return b;
    };
    p.SetAsInteger(0x01020304);
    // The least significant byte comes first.
    EXPECT_EQ(bytes(), (std::vector<uint8_t>{4, 3, 2, 1}));
    p.SetAsBoolean(true);
    // True is a 16-bit value with all bits set, not 1.
    EXPECT_EQ(bytes(), (std::vector<uint8_t>{0xFF, 0xFF}));
    // Text in the client code page (932 here), terminated.
    p.SetAsString(u"○a");
    // The circle takes two bytes in the code page and the letter one, which makes four with the
    // terminator.
    EXPECT_EQ(bytes(), (std::vector<uint8_t>{0x81, 0x9B, 'a', 0}));
    p.SetAsWideString(u"ab");
    // Two characters of two bytes each and a two-byte terminator make six bytes.
    EXPECT_EQ(bytes(), (std::vector<uint8_t>{'a', 0, 'b', 0, 0, 0}));
    p.SetAsBlob({9, 8, 7});
    // A blob is its bare bytes, without a length in front or a terminator behind.
    EXPECT_EQ(bytes(), (std::vector<uint8_t>{9, 8, 7}));
    p.SetAsDate(EncodeDate(2023, 10, 15));
    int32_t day;
    // The vector that bytes() returns lives to the end of this statement, so its pointer holds for
    // the copy.
    std::memcpy(&day, bytes().data(), 4);
    EXPECT_EQ(day, DateTimeToTimeStamp(EncodeDate(2023, 10, 15)).Date);
    p.SetAsTime(EncodeTime(0, 1, 30, 0));
    int32_t msecs;
    std::memcpy(&msecs, bytes().data(), 4);
    // A time is stored in milliseconds: 1 minute 30 seconds are 90 * 1000.
    EXPECT_EQ(msecs, 90000);
    p.SetAsFloat(2.5);
    double d;
    std::memcpy(&d, bytes().data(), 8);
    EXPECT_EQ(d, 2.5);
    // A null value of a fixed-size type is zeros; of a text type the empty text.
    p.SetDataType(ftLargeint);
    // SetDataType has dropped the 2.5, so nothing of its eight bytes may remain here.
    EXPECT_EQ(bytes(), std::vector<uint8_t>(8, 0));
    p.SetDataType(ftString);
    EXPECT_EQ(bytes(), std::vector<uint8_t>{0});
    p.SetDataType(ftBlob);
    // Only the size is asked for, since an empty vector need not give GetData a usable pointer.
    EXPECT_EQ(p.GetDataSize(), 0);
}

TEST(ParamsTest, ListsFindAssignAndCopyTheirParameters)
{
    // Declared before the list so that it outlives it; its name becomes the prefix of the list's
    // error messages.
    TOwned<TComponent> owner(qmNew<TComponent>(nullptr));
    owner->SetName(u"qryHanteiRecord");
    TParams params(owner.get());
    params.CreateParam(ftUnknown, u"nowhantei", ptUnknown);
    params.CreateParam(ftUnknown, u"nowid", ptUnknown);
    params.CreateParam(ftInteger, u"result", ptOutput);
    // Names are compared without regard to case. For a missing name FindParam answers null, while
    // ParamByName raises.
    EXPECT_EQ(params.ParamByName(u"NOWID")->Index(), 1);
    EXPECT_EQ(params.FindParam(u"none"), nullptr);
    try
    {
        params.ParamByName(u"none");
        FAIL();
    }
    catch (const EDatabaseError& e)
    {
        EXPECT_EQ(e.Message(), u"qryHanteiRecord: パラメータ 'none' が見つかりません");
    }
    try
    {
        // Three parameters have the indexes 0 to 2, so 3 is the first one outside.
        params.Items(3);
        FAIL();
    }
    catch (const EListError& e)
    {
        EXPECT_EQ(e.Message(), u"リストのインデックスが範囲を超えています (3)");
    }

    params.ParamByName(u"nowhantei")->SetAsString(u"×");
    params.ParamByName(u"nowid")->SetAsFloat(17);
    // A rescanned statement keeps the values of same-named parameters.
    TParams rescanned;
    rescanned.CreateParam(ftUnknown, u"nowid", ptUnknown);
    rescanned.CreateParam(ftUnknown, u"extra", ptUnknown);
    // Values are matched by name and not by position: "nowid" is at 1 in the source and at 0 here.
    // The type comes along with the value, and "extra", which the source lacks, stays null.
    rescanned.AssignValues(params);
    EXPECT_EQ(rescanned.ParamByName(u"nowid")->DataType(), ftFloat);
    EXPECT_DOUBLE_EQ(rescanned.ParamByName(u"nowid")->AsFloat(), 17.0);
    EXPECT_TRUE(rescanned.ParamByName(u"extra")->IsNull());

    TParams copy;
    copy.Assign(params);
    ASSERT_EQ(copy.Count(), 3);
    EXPECT_EQ(copy[0]->Name(), u"nowhantei");
    EXPECT_EQ(copy[0]->AsString(), u"×");
    EXPECT_EQ(copy[2]->ParamType(), ptOutput);
    // The copies belong to the new list, so deleting one there does not touch the source.
    EXPECT_EQ(copy[2]->Collection(), &copy);
    copy.Delete(0);
    EXPECT_EQ(copy[0]->Name(), u"nowid");
}

class FieldParamTest : public DictionaryUnitsTest
{
};

TEST_F(FieldParamTest, AParameterTakesAFieldsNameTypeAndValue)
{
    TOwned<TMemoryDataSet> d(qmNew<TMemoryDataSet>());
    d->FieldsDescriptor().AddField(u"id", u"", qmtInt32, 0, 0, false);
    d->FieldsDescriptor().AddField(u"keyword", u"", qmtNullString, 12, 0, false);
    d->AddRow({{u"id", 7}, {u"keyword", Variant(u"DNS")}});
    // This row leaves "keyword" out, which makes the field null for the second AssignField.
    d->AddRow({{u"id", 8}});
    d->Open();
    TParam p;
    p.AssignField(*d->FieldByName(u"keyword"));
    EXPECT_EQ(p.Name(), u"keyword");
    EXPECT_EQ(p.DataType(), ftString);
    EXPECT_EQ(p.Size(), 12);
    EXPECT_EQ(p.AsString(), u"DNS");
    EXPECT_TRUE(p.Bound());
    d->Next();
    // A null field still binds the parameter and must clear the "DNS" taken from the row before.
    p.AssignField(*d->FieldByName(u"keyword"));
    EXPECT_TRUE(p.IsNull());
    EXPECT_TRUE(p.Bound());
    d->Close();
}

// ---------------------------------------------------------------------------------------------------

TEST(IndexDefsTest, IndexesAreFoundByNameAndByTheirFields)
{
    TIndexDefs defs(nullptr);
    // An index without fields must never be the answer to a search by fields.
    defs.Add(u"Sequential Access Index", u"", {});
    // Stands before "primary" on the same field, so a search that did not skip descending indexes
    // would find this one first.
    defs.Add(u"byIdDesc", u"id", {ixDescending});
    defs.Add(u"byCategory", u"category_number;exam_name;number", {});
    defs.Add(u"primary", u"id", {ixPrimary, ixUnique});
    defs.Add(u"byKeywordNC", u"keyword", {ixCaseInsensitive});
    defs.Add(u"byKeyword", u"KEYWORD", {});
    EXPECT_EQ(defs.IndexOf(u"PRIMARY"), 3);
    EXPECT_EQ(defs.Find(u"bycategory")->Fields(), u"category_number;exam_name;number");

    struct
    {
        const char16_t* Fields;
        bool CaseInsensitive;
        const char16_t* Expected; // nil: none
    } const cases[] = {
        {u"id", false, u"primary"},                 // descending indexes never serve
        {u"keyword", false, u"byKeywordNC"},        // the first exact match, case of names ignored
        {u"keyword", true, u"byKeywordNC"},         // only case-insensitive ones
        {u"category_number", false, u"byCategory"}, // a leading part of the key
        {u"category_number;exam_name", false, u"byCategory"},
        {u"category", false, nullptr},  // not a whole field name
        {u"exam_name", false, nullptr}, // not leading
        {u"id", true, nullptr},
    };
    for (const auto& c : cases)
    {
        TIndexDef* def = defs.GetIndexForFields(c.Fields, c.CaseInsensitive);
        if (!c.Expected)
            EXPECT_EQ(def, nullptr) << int(std::char_traits<char16_t>::length(c.Fields));
        else
            EXPECT_EQ(def ? def->Name() : u"<none>", c.Expected);
    }
    // GetIndexForFields answers null where FindIndexForFields raises.
    EXPECT_THROW(defs.FindIndexForFields(u"exam_name"), EDatabaseError);

    TIndexDefs copy(nullptr);
    copy.Assign(defs);
    ASSERT_EQ(copy.Count(), 6);
    EXPECT_EQ(copy.Items(3)->Options(), (TIndexOptions{ixPrimary, ixUnique}));
    EXPECT_EQ(copy.Items(3)->Collection(), &copy);
}

TEST_F(FieldParamTest, IndexErrorsNameTheDataSetAndUpdateAsksTheDataSet)
{
    class TIndexedDataSet : public TMemoryDataSet
    {
      public:
        // The list gets its data set here, which lets it ask for an update and put the data set's
        // name into its errors.
        TIndexDefs Indexes{this};
        int Updates = 0;

      protected:
        void UpdateIndexDefs() override
        {
            // The mark is set last, after the list is filled, and turns later calls into no-ops;
            // without it each lookup would build the list again.
            if (Indexes.Updated()) return;
            ++Updates;
            Indexes.Clear();
            Indexes.Add(u"byId", u"id", {ixUnique});
            Indexes.SetUpdated(true);
        }
    };
    TOwned<TIndexedDataSet> d(qmNew<TIndexedDataSet>());
    d->SetName(u"tblAnsRecord");
    // Nothing has filled the list yet, so finding "byId" proves that the lookup called
    // UpdateIndexDefs first.
    EXPECT_EQ(d->Indexes.GetIndexForFields(u"id", false)->Name(), u"byId");
    EXPECT_NE(d->Indexes.GetIndexForFields(u"ID", false), nullptr);
    // Two lookups, the second with the field name in capitals, but one update.
    EXPECT_EQ(d->Updates, 1);
    try
    {
        d->Indexes.Find(u"byDate");
        FAIL();
    }
    catch (const EDatabaseError& e)
    {
        EXPECT_EQ(e.Message(), u"tblAnsRecord: インデックス 'byDate' が見つかりません");
    }
    try
    {
        d->Indexes.FindIndexForFields(u"date_time");
        FAIL();
    }
    catch (const EDatabaseError& e)
    {
        EXPECT_EQ(e.Message(), u"tblAnsRecord: フィールド 'date_time' のインデックスが見つかりません");
    }
}

} // namespace
} // namespace qm::test
