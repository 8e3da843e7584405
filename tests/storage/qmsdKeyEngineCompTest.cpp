/*
 * Checks the key engines, which turn a record into the bytes of an index key and put such keys in
 * order. The fixture makes a dictionary with a field of each type a key can hold; the tests
 * describe an index over some fields, create the engine from its key descriptor, build keys from
 * records and compare the outcome with a second way to the same answer. That second way is a plain
 * field-by-field model, the record comparison, the sort prefix or a key built by another call.
 * Descriptors must be complete before their engine is created, and keys from AllocKey go back
 * through FreeKey of the same engine.
 */
#include "storage/qmsdKeyEngineComp.h"

#include "StorageTestSupport.h"

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdFilterEngine.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "dictionary/qmsdLocaleDescriptor.h"
#include "storage/qmsdKeyEngineRef.h"
#include "platform/Bcd.h"
#include "platform/WideStrings.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace qm
{

// A key class no engine is registered for.
class TqmOddKeyDescriptor : public TqmCompKeyDescriptor
{
    QM_CLASS(TqmOddKeyDescriptor)

  public:
    using TqmCompKeyDescriptor::TqmCompKeyDescriptor;
    // The factory named in the class info below, through which an index can be given a key of this
    // class.
    static TqmBaseKeyDescriptor* Make(TqmPersistent* aParent) { return qmNew<TqmOddKeyDescriptor>(aParent); }
};

// Names the composite key as parent class, so the descriptor itself works as usual and takes key
// fields; what it lacks is an engine.
QM_CLASS_INFO_AS(TqmOddKeyDescriptor, TqmCompKeyDescriptor::StaticClass(), TqmKeyDescriptorClassInfo,
                 &TqmOddKeyDescriptor::Make)

namespace
{

using test::ExpectCode;

// One field of the test dictionary. The place in cFields is also the field number, which several
// tests use directly.
struct FieldSpec
{
    const char16_t* Name;
    TqmFieldType Type;
    // Size for the types that need one, such as the characters of a text; 0 where the type fixes
    // it.
    int32_t Units;
    // A required field is never left null by RandomRecord, so it can be part of a key without null
    // states.
    bool Required = false;
};

// Every field type a key can hold (all but the BLOBs), then three required fields.
const std::vector<FieldSpec> cFields{
    {u"fBoolean", qmtBoolean, 0},
    {u"fChar", qmtChar, 0},
    {u"fWideChar", qmtWideChar, 0},
    {u"fByte", qmtByte, 0},
    {u"fWord16", qmtWord16, 0},
    {u"fWord32", qmtWord32, 0},
    {u"fInt8", qmtInt8, 0},
    {u"fInt16", qmtInt16, 0},
    {u"fInt32", qmtInt32, 0},
    {u"fInt64", qmtInt64, 0},
    {u"fAutoInc", qmtAutoInc, 0},
    {u"fSingle", qmtSingle, 0},
    {u"fDouble", qmtDouble, 0},
    {u"fExtended", qmtExtended, 0},
    {u"fCurrency", qmtCurrency, 0},
    {u"fDate", qmtDate, 0},
    {u"fTime", qmtTime, 0},
    {u"fDateTime", qmtDateTime, 0},
    {u"fInterval", qmtInterval, 0},
    {u"fBytes", qmtByteArray, 4},
    {u"fShort", qmtShortString, 6},
    {u"fNull", qmtNullString, 6},
    {u"fWide", qmtWideString, 6},
    {u"fRecRev", qmtRecRev, 0},
    {u"fGuid", qmtGuid, 0},
    {u"fBCD", qmtBCD, 0},
    {u"fFmtBCD", qmtFmtBCD, 10},
    {u"rInt", qmtInt32, 0, true},
    {u"rText", qmtNullString, 6, true},
    {u"rDouble", qmtDouble, 0, true},
};

// Few distinct values, so that fields tie often and later fields decide.
const std::vector<std::u16string> cTexts{u"",  u"a", u"A",  u"ab",     u"aB", u"b",
                                         u"é", u"e", u"ア", u"あいう", u" a", u"zz"};

// Holds the dictionary and owns the engines made during a test. Its helpers add indexes and
// records, and Model gives the expected order of two records.
class KeyEngineTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        qmStartStorageUnits();
        qmStartDataDictionary();
        fDict = qmNew<TqmDataDictionary>();
        // Adds the fields in the order of cFields, so that field i of the dictionary is
        // cFields[i]; RandomRecord and the tests with plain numbers rely on it.
        for (const FieldSpec& f : cFields)
            fDict->FieldsDescriptor()->AddField(f.Name, u"", f.Type, f.Units, f.Type == qmtFmtBCD ? 2 : 0,
                                                f.Required);
    }
    void TearDown() override
    {
        // The engines were created from descriptors the dictionary owns, so they go first.
        fEngines.clear();
        qmFree(fDict);
        qmStopDataDictionary();
        qmStopStorageUnits();
    }

    TqmFieldsDescriptor* Fields() const { return fDict->FieldsDescriptor(); }
    int32_t Field(const char16_t* aName) const { return Fields()->GetFieldFromName(aName); }

    // Names the index after the present count, which gives a new name each time as long as no
    // index is removed. Without a key class the index gets the default composite key, which is why
    // callers may cast the result.
    TqmBaseKeyDescriptor* AddIndex(TqmClass aKeyClass = nullptr)
    {
        const int32_t n = fDict->IndicesDescriptor()->IndexCount();
        return fDict->IndicesDescriptor()
            ->AddIndex(u"i" + IntToStr(int64_t(n)), 0, idAll, u"", aKeyClass)
            ->KeyDescriptor();
    }
    // Creates the engine and keeps it for TearDown, so callers hold a plain pointer and must not
    // free it. The pointer stays good when the vector grows, since only the owning pointers move.
    TqmBaseKeyEngine* Engine(TqmBaseKeyDescriptor* aDescriptor)
    {
        fEngines.emplace_back(TqmBaseKeyEngine::CreateFor(aDescriptor));
        return fEngines.back().get();
    }

    // A fresh record has its nullable fields null, so a test sets just the fields it is about.
    std::vector<uint8_t> NewRecord() const
    {
        std::vector<uint8_t> r(size_t(Fields()->RecordLength()));
        Fields()->InitRecord(r.data());
        return r;
    }
    void Set(std::vector<uint8_t>& aRecord, const char16_t* aName, const Variant& aValue) const
    {
        // Goes through the value conversion of the field's type, unlike SetRecordField, which
        // takes the stored bytes.
        Fields()->fsdSetFieldByIndexAsVariant(aRecord.data(), Field(aName), aValue);
    }

    // A record with a random value, or (for fields that may be null) a null, in every field.
    std::vector<uint8_t> RandomRecord(std::mt19937& aRandom) const
    {
        std::vector<uint8_t> r = NewRecord();
        // Takes the remainder of the raw generator output. The standard fixes the numbers of
        // mt19937 but not those of its distributions, so a seed gives the same records with every
        // library.
        auto pick = [&](int aCount) { return int(aRandom() % uint32_t(aCount)); };
        for (int32_t i = 0; i < Fields()->FieldCount(); ++i)
        {
            const FieldSpec& f = cFields[size_t(i)];
            // One nullable field in five stays as NewRecord left it, which is null.
            if (!f.Required && pick(5) == 0) continue;
            // Ranges from -2 to 2. With so few values many records share a field, and the
            // comparison has to go on to the next one.
            const int small = pick(5) - 2;
            // Drawn for each field that is not null, used or not; moving this line would change
            // all records made from a seed.
            const double real = std::vector<double>{-1.5, -1e-5, 0.0, 0.25, 2.0, 1e10}[size_t(pick(6))];
            Variant v;
            switch (f.Type)
            {
            case qmtBoolean:
                v = Variant(small > 0);
                break;
            case qmtChar:
                v = Variant(std::u16string(1, u"aAbB z"[pick(6)]));
                break;
            case qmtWideChar:
                v = Variant(std::u16string(1, u"aAbBアあ"[pick(6)]));
                break;
            case qmtByte:
            case qmtWord16:
            case qmtWord32:
            case qmtAutoInc:
            case qmtRecRev:
                // Shifted to 0 to 4, because not all of these types can hold a negative number.
                v = Variant(int(small + 2));
                break;
            case qmtInt8:
            case qmtInt16:
            case qmtInt32:
            case qmtInt64:
                v = Variant(small);
                break;
            case qmtSingle:
            case qmtDouble:
            case qmtExtended:
                v = Variant(real);
                break;
            case qmtCurrency:
            case qmtBCD:
                v = Variant::FromCurrency(small * 12345);
                break;
            case qmtDate:
            case qmtDateTime:
                // Days 39998 to 40002. A date gets whole days, while a date with time also gets a
                // quarter, half or three quarters of a day.
                v = Variant::FromDate(40000.0 + small + (f.Type == qmtDate ? 0.0 : pick(4) * 0.25));
                break;
            case qmtInterval:
            {
                // No value conversion for intervals: the stored double.
                const double interval = small * 0.5;
                Fields()->SetRecordField(i, r.data(), &interval);
                // The field is already stored, so the setter after the switch, which would write
                // an empty value, is skipped.
                continue;
            }
            case qmtTime:
                // Parts of a day in eighths, from 0 to 0.375.
                v = Variant::FromDate(pick(4) * 0.125);
                break;
            case qmtFmtBCD:
                v = Variant(DoubleToBcd(small * 1.25));
                break;
            case qmtByteArray:
            case qmtGuid:
            {
                // The sizes must match the fields: 16 bytes for the GUID and the 4 units given for
                // fBytes in cFields.
                std::vector<uint8_t> bytes(f.Type == qmtGuid ? 16 : 4);
                // With 255 among the values, a comparison that took bytes as signed would put it
                // below 0 and be noticed.
                for (uint8_t& b : bytes)
                    b = uint8_t(std::vector<int>{0, 1, 255}[size_t(pick(3))]);
                Fields()->SetRecordField(i, r.data(), bytes.data());
                continue;
            }
            default:
                v = Variant(cTexts[size_t(pick(int(cTexts.size())))]);
                break;
            }
            Fields()->fsdSetFieldByIndexAsVariant(r.data(), i, v);
        }
        return r;
    }

    // The order the key-field engines give two records over fields 0 .. c-1 and a prefix of field c.
    static int32_t Model(TqmCompKeyEngine& aEngine, TqmFieldsDescriptor* aFields, const uint8_t* aRecord1,
                         const uint8_t* aRecord2, int32_t aFieldCount, int32_t aPartialLen, bool aNulls)
    {
        // Works out how many fields count in full. A partial length leaves at least one field for
        // the prefix: with three key fields, count 9 and length 2, c is 2 and field 2 is compared
        // by prefix. Count 0 means all fields without a partial length, and none with one, so 0
        // and 3 compare a prefix of field 0. A negative length also makes 0 mean none, and adds no
        // prefix.
        const int32_t n = aEngine.MaxFieldCount();
        const int32_t c = aFieldCount != 0 ? std::min(aFieldCount, aPartialLen != 0 ? n - 1 : n)
                                           : (aPartialLen != 0 ? 0 : n);
        // Compares a single key field straight from the two records: null states first, then the
        // values.
        auto field = [&](int32_t i, bool aPartial) -> int32_t
        {
            TqmCompositeKeyFieldEngine& e = *aEngine.GetKeyFieldEngine(i);
            const bool null1 = aNulls && aFields->IsRecordFieldNull(e.FieldNumber(), aRecord1);
            const bool null2 = aNulls && aFields->IsRecordFieldNull(e.FieldNumber(), aRecord2);
            // Two nulls are equal, whatever bytes the fields hold.
            if (null1 && null2) return 0;
            // A null comes before a value unless the key field inverts nulls. The direction of the
            // field plays no further part here, as InvertNull already has the final say.
            if (null1 || null2) return (null1 ? -1 : 1) * (e.InvertNull ? -1 : 1);
            const uint8_t* f1 = aRecord1 + e.FieldOffset();
            const uint8_t* f2 = aRecord2 + e.FieldOffset();
            // A field type without a partial comparison, such as an integer, is compared whole
            // even where a prefix was asked for.
            return aPartial && e.HasPartialCompare() ? e.PartialCompareFieldDirect(f1, f2, aPartialLen)
                                                     : e.CompareFieldDirect(f1, f2);
        };
        // The first field that differs decides; later ones are not looked at.
        for (int32_t i = 0; i < c; ++i)
            if (int32_t r = field(i, false)) return r;
        // A prefix is compared only for a positive length and only if a field is left after the c
        // whole ones.
        return aPartialLen > 0 && c < n ? field(c, true) : 0;
    }

    TqmDataDictionary* fDict = nullptr;
    // Lets unique_ptr release engines through qmFree, the counterpart of the way the library
    // creates its objects, instead of delete.
    struct FreeEngine
    {
        void operator()(TqmBaseKeyEngine* aEngine) const { qmFree(aEngine); }
    };
    std::vector<std::unique_ptr<TqmBaseKeyEngine, FreeEngine>> fEngines;
};

// Keys of the given key fields with settings.
struct KeyFieldSpec
{
    const char16_t* Name;
    bool Ascend = true;
    // Where nulls go in relation to values; the filter settings of this type are tried in a test
    // of their own.
    TqmNullBehaviour Nulls = nbTop;
    bool IgnoreCase = false;
    // 0 adds no locale descriptor to the key field.
    uint32_t Locale = 0;
    // Limits the key to this many characters of a text field; 0 keeps the full length of the
    // field.
    int32_t KeyChars = 0;
};

// An index of the key fields described, with or without null states.
class KeySpecTest : public KeyEngineTest
{
  protected:
    TqmCompKeyDescriptor* AddKeyIndex(const std::vector<KeyFieldSpec>& aFields, bool aNoNull)
    {
        // The class without null states has no null bits in its keys, so it should be given
        // required fields only.
        auto* descriptor = static_cast<TqmCompKeyDescriptor*>(
            AddIndex(aNoNull ? TqmNoNullCompKeyDescriptor::StaticClass() : nullptr));
        for (const KeyFieldSpec& f : aFields)
        {
            // Case and locale rules need the text kind of key field. The cast for SetIgnoreCase
            // further down is valid because the same condition has picked that class here.
            const bool text = f.IgnoreCase || f.Locale;
            TqmKeyFieldDescriptor* kf =
                descriptor->Add(Field(f.Name), text ? TqmTextKeyFieldDescriptor::StaticClass() : nullptr);
            kf->SetAscend(f.Ascend);
            kf->SetNullBehaviour(f.Nulls);
            if (f.IgnoreCase) static_cast<TqmTextKeyFieldDescriptor*>(kf)->SetIgnoreCase(true);
            if (f.Locale) kf->AddLocaleDescriptor()->SetLocale(f.Locale);
            if (f.KeyChars) kf->SetOverrideLengthChars(f.KeyChars);
        }
        return descriptor;
    }
};

TEST_F(KeySpecTest, KeysOfEveryFieldTypeCompareAsTheKeyFieldEnginesCompareTheRecords)
{
    // A key to try: its fields, whether it goes without null states, and a label for the failure
    // message.
    struct KeyCase
    {
        const char* what;
        std::vector<KeyFieldSpec> fields;
        bool noNull = false;
    };
    std::vector<KeyCase> cases;
    // Each type alone, ascending and descending with nulls last.
    for (int32_t i = 0; i < 27; ++i)
    {
        cases.push_back({"one field", {{cFields[size_t(i)].Name}}});
        cases.push_back({"one field descending", {{cFields[size_t(i)].Name, false, nbBottom}}});
    }
    // One key over all 27 nullable fields. Fields 0, 3, 6 and so on descend and the rest ascend,
    // while the null placement steps through the values 0, 1 and 2 of its type, so both settings
    // vary within one key.
    std::vector<KeyFieldSpec> all;
    for (int32_t i = 0; i < 27; ++i)
        all.push_back({cFields[size_t(i)].Name, i % 3 != 0, TqmNullBehaviour(i % 3)});
    cases.push_back({"all types, mixed directions and null placements", all});
    // The integer at the end decides where the texts before it are equal under their rules though
    // their characters differ.
    cases.push_back({"text with case and locale rules",
                     {{u"fShort", true, nbTop, true},
                      {u"fWide", false, nbAsAscend, false, 1041},
                      {u"fNull", true, nbBottom, true, 1033, 3},
                      {u"fChar", true, nbTop, false, 1041},
                      {u"fInt8"}}});
    cases.push_back({"partial text first", {{u"fNull", true, nbTop, false, 1041}, {u"fBytes"}, {u"fWide"}}});
    cases.push_back(
        {"required fields without null state", {{u"rInt"}, {u"rText", false}, {u"rDouble"}}, true});

    // A fixed seed, so a failure that names records a and b can be repeated.
    std::mt19937 random(4711);
    std::vector<std::vector<uint8_t>> records;
    for (int i = 0; i < 36; ++i)
        records.push_back(RandomRecord(random));
    // Pairs that agree on every field, too.
    records.push_back(records[0]);

    // Pairs of field count and partial length: whole keys, one or two leading fields, prefixes
    // after none, one or two whole fields, a count beyond the number of fields, and negative
    // lengths, which compare no prefix. For keys of one field the larger counts show how the count
    // is cut down.
    const std::vector<std::pair<int32_t, int32_t>> counts{{0, 0}, {1, 0}, {2, 0},  {1, 2}, {0, 3},
                                                          {2, 1}, {9, 2}, {0, -1}, {2, -1}};
    for (const KeyCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        TqmCompKeyDescriptor* descriptor = AddKeyIndex(c.fields, c.noNull);
        // Raises an exception for a class without an engine, so passing this line already says
        // that the descriptor is accepted.
        TqmBaseKeyEngine::CheckValidBaseFromDescriptor(descriptor);
        // The model needs the key field engines, which the composite engine offers and the base
        // class does not.
        auto* engine = dynamic_cast<TqmCompKeyEngine*>(Engine(descriptor));
        ASSERT_NE(engine, nullptr);
        EXPECT_EQ(engine->KeyLength(), uint32_t(descriptor->KeyLen()));
        EXPECT_EQ(engine->ClassType(),
                  c.noNull ? TqmNoNullCompKeyEngine::StaticClass() : TqmCompKeyEngine::StaticClass());
        std::vector<PqmByteArray> keys;
        for (const auto& r : records)
        {
            keys.push_back(engine->AllocKey());
            // The reference number is 0 for all records, so only field values can make keys
            // differ. The true leaves index conditions out of account.
            ASSERT_EQ(engine->BuildKey(r.data(), keys.back(), 0, true), 0u);
        }
        // Each pair is taken in both orders and each record also against itself, so a result with
        // the wrong sign or an unstable tie is caught. The 37 records and 9 settings make 12321
        // comparisons for each key.
        for (size_t a = 0; a < records.size(); ++a)
            for (size_t b = 0; b < records.size(); ++b)
                for (auto [fc, pl] : counts)
                {
                    // Null states are left out of the model for keys that do not store them.
                    const int32_t model =
                        Model(*engine, Fields(), records[a].data(), records[b].data(), fc, pl, !c.noNull);
                    ASSERT_EQ(engine->CompareKey(keys[a], keys[b], fc, pl), model)
                        << a << " " << b << " count " << fc << " partial " << pl;
                    // Compares the records without built keys; it must agree with both the model
                    // and the comparison of keys.
                    ASSERT_EQ(engine->CompareRecord(records[a].data(), 0, records[b].data(), 0, fc, pl),
                              model);
                }
        // Sort prefixes keep the order of whole keys, nulls included.
        for (size_t a = 0; a < records.size(); ++a)
            for (size_t b = 0; b < records.size(); ++b)
            {
                // Leaves the inner loop only, but the next a ends up here again at once, so an
                // engine without sort prefix skips the whole check.
                if (!engine->HasSortPrefix()) break;
                const int32_t order = engine->CompareKey(keys[a], keys[b]);
                const uint64_t pa = engine->SortPrefix(keys[a]), pb = engine->SortPrefix(keys[b]);
                // Different prefixes must give the order of the keys. The case of a larger pa is
                // met when the same pair comes up the other way round.
                if (pa < pb)
                {
                    ASSERT_EQ(order, -1) << a << " " << b;
                }
                // The reverse is not required: keys that differ may share a prefix, for instance
                // when they differ in a later field, and then the full comparison has to decide.
                if (order == 0)
                {
                    ASSERT_EQ(pa, pb) << a << " " << b;
                }
            }
        // Taken by reference, because FreeKey also sets the pointer it is given to null, which the
        // line after the loop checks.
        for (PqmByteArray& key : keys)
            engine->FreeKey(key);
        EXPECT_EQ(keys.front(), nullptr);
    }
}

// A record is checked against the key of its index entry before a read hands it out: the quick answer
// must find the record's own key and never take another key, or a damaged key, for it.
TEST_F(KeySpecTest, ARecordCarriesItsOwnKeyAndNoOtherOne)
{
    struct KeyCase
    {
        const char* what;
        std::vector<KeyFieldSpec> fields;
        bool noNull = false;
        // Every key field short enough for the answer without a built key.
        bool answers = true;
    };
    std::vector<KeyCase> cases;
    // One key per nullable field type, ascending for even field numbers and descending for odd
    // ones, with nulls last.
    for (int32_t i = 0; i < 27; ++i)
        cases.push_back({"one field", {{cFields[size_t(i)].Name, i % 2 == 0, nbBottom}}});
    // The last false says that the quick answer may be no even for the record's own key. A no is
    // harmless as long as a yes is right, so only the yes answers are checked for this key.
    cases.push_back({"text with case and locale rules",
                     {{u"fShort", true, nbTop, true},
                      {u"fWide", false, nbAsAscend, false, 1041},
                      {u"fNull", true, nbBottom, true, 1033, 3},
                      {u"fInt32"}},
                     false,
                     false});
    cases.push_back(
        {"required fields without null state", {{u"rInt"}, {u"rText", false}, {u"rDouble"}}, true});

    std::mt19937 random(815);
    std::vector<std::vector<uint8_t>> records;
    for (int i = 0; i < 24; ++i)
        records.push_back(RandomRecord(random));
    // A copy of the first record, so a yes for another record number can be right; that is why the
    // check below compares keys and not numbers.
    records.push_back(records[0]);

    for (const KeyCase& c : cases)
    {
        SCOPED_TRACE(std::string(c.what) + " " + Utf16ToUtf8(c.fields[0].Name));
        TqmCompKeyDescriptor* descriptor = AddKeyIndex(c.fields, c.noNull);
        auto* engine = dynamic_cast<TqmCompKeyEngine*>(Engine(descriptor));
        ASSERT_NE(engine, nullptr);
        const size_t length = engine->KeyLength();
        std::vector<std::vector<uint8_t>> keys;
        for (const auto& r : records)
        {
            // Plain vectors serve as key buffers here: BuildKey needs KeyLength bytes and not
            // memory from AllocKey.
            keys.emplace_back(length);
            ASSERT_EQ(engine->BuildKey(r.data(), keys.back().data(), 0, true), 0u);
        }
        for (size_t a = 0; a < records.size(); ++a)
        {
            for (size_t b = 0; b < records.size(); ++b)
            {
                const bool carries = engine->RecordCarriesKey(records[a].data(), keys[b].data());
                // The record's own key has to be recognised where all key fields are short enough.
                if (a == b && c.answers)
                {
                    ASSERT_TRUE(carries) << a;
                }
                // A yes is allowed only for a key that compares equal to the record's own.
                if (carries)
                {
                    ASSERT_EQ(engine->CompareKey(keys[a].data(), keys[b].data()), 0) << a << " " << b;
                }
            }
            // The own key with one field's first byte, or its null flag, changed.
            for (int32_t i = 0; i < engine->MaxFieldCount(); ++i)
            {
                const int32_t field = engine->GetKeyFieldEngine(i)->FieldNumber();
                const bool null = !c.noNull && Fields()->IsRecordFieldNull(field, records[a].data());
                std::vector<uint8_t> damaged = keys[a];
                // For a null field the value bytes are left alone; the change of its null flag
                // below covers it.
                if (!null)
                {
                    // Changes the lowest bit of the field's first byte, the smallest change there
                    // can be.
                    damaged[size_t(engine->GetKeyFieldOffset(i))] ^= 0x01;
                    EXPECT_FALSE(engine->RecordCarriesKey(records[a].data(), damaged.data()))
                        << a << " " << i;
                }
                // Such a key has no null bits, and its first bytes already belong to a field.
                if (c.noNull) continue;
                damaged = keys[a];
                // Key field i has bit i & 7 of byte i >> 3: field 2 is mask 0x04 in byte 0. The
                // flip turns a value into a null or a null into a value.
                damaged[size_t(i >> 3)] ^= uint8_t(1u << (i & 7));
                EXPECT_FALSE(engine->RecordCarriesKey(records[a].data(), damaged.data())) << a << " " << i;
            }
        }
    }
}

TEST_F(KeyEngineTest, NullBitmapsNullRulesAndFieldOffsets)
{
    auto* nine = static_cast<TqmCompKeyDescriptor*>(AddIndex());
    // Nine fields are the smallest number that needs a second byte of null bits.
    for (int32_t i = 0; i < 9; ++i)
        nine->Add(i + 3); // Byte .. Single
    TqmBaseKeyEngine* engine = Engine(nine);
    EXPECT_EQ(engine->FieldsOffset(), 2);
    EXPECT_EQ(engine->MaxFieldCount(), 9);
    // The fields follow the null bits without gaps: with their widths of 1, 2, 4, 1 and 2 bytes
    // the first ones start at 2, 3, 5, 9 and 10, and fInt32 at 12.
    int32_t offset = 2;
    for (int32_t i = 0; i < 9; ++i)
    {
        EXPECT_EQ(engine->GetKeyFieldOffset(i), offset);
        offset += nine->ckdGetKeyField(i)->KeyLength();
    }
    EXPECT_EQ(uint32_t(offset), engine->KeyLength());
    PqmByteArray key = engine->AllocKey();
    // AllocKey returns a cleared key, in which all fields are null. The seven bits that no field
    // uses are set as well.
    EXPECT_EQ(key[0], 0xFF);
    EXPECT_EQ(key[1], 0xFF);
    EXPECT_TRUE(engine->KeyContainsNulls(key));
    // Field number -1 asks for all key fields at once.
    const Variant all = engine->KeyAsVariant(key, -1);
    ASSERT_EQ(all.VArray().size(), 9u);
    for (const Variant& v : all.VArray())
        EXPECT_TRUE(v.IsNull());
    std::vector<uint8_t> record = NewRecord();
    // Field i gets the value i, so the last key field must read 8 below.
    for (int32_t i = 0; i < 9; ++i)
        Fields()->fsdSetFieldByIndexAsVariant(record.data(), i + 3, Variant(i));
    ASSERT_EQ(engine->BuildKey(record.data(), key, 0, false), 0u);
    EXPECT_FALSE(engine->KeyContainsNulls(key));
    EXPECT_EQ(engine->KeyAsVariant(key, 8).AsInteger(), 8);
    // Nine fields are numbered 0 to 8, so 9 is the first number out of range.
    ExpectCode(9999, [&] { engine->KeyAsVariant(key, 9); });
    // A composite key needs a record to read from; null gives an error code and no exception.
    EXPECT_EQ(engine->BuildKey(nullptr, key, 0, true), 9986u);
    engine->FreeKey(key);

    // Nulls first, last when the key field inverts them; excluded by the null filters only for
    // maintenance (the condition is not ignored).
    struct Case
    {
        TqmNullBehaviour nulls;
        bool ascend;
        int32_t nullAgainstValue;
        uint32_t buildNull, buildValue;
    };
    for (const Case& c : std::vector<Case>{{nbTop, true, -1, 0, 0},
                                           {nbBottom, true, 1, 0, 0},
                                           {nbAsAscend, true, -1, 0, 0},
                                           {nbAsAscend, false, 1, 0, 0},
                                           {nbFilterNull, true, -1, qmKeyExcluded, 0},
                                           {nbFilterNonNull, true, -1, 0, qmKeyExcluded}})
    {
        SCOPED_TRACE(int(c.nulls));
        auto* descriptor = static_cast<TqmCompKeyDescriptor*>(AddIndex());
        // The settings are made before the engine is created from the descriptor a few lines on.
        descriptor->Add(Field(u"fInt32"))->SetNullBehaviour(c.nulls);
        descriptor->ckdGetKeyField(0)->SetAscend(c.ascend);
        // Stays null in both records, so the first field alone decides the order.
        descriptor->Add(Field(u"fInt16"));
        TqmBaseKeyEngine* e = Engine(descriptor);
        std::vector<uint8_t> withNull = NewRecord(), withValue = NewRecord();
        Set(withValue, u"fInt32", Variant(5));
        PqmByteArray k1 = e->AllocKey(), k2 = e->AllocKey();
        // With false the null filters count: nbFilterNull keeps out the record with the null,
        // nbFilterNonNull the one with the value.
        EXPECT_EQ(e->BuildKey(withNull.data(), k1, 1, false), c.buildNull);
        EXPECT_EQ(e->BuildKey(withValue.data(), k2, 2, false), c.buildValue);
        // With true both keys are built again, even those just excluded, so that there are two
        // whole keys to compare.
        ASSERT_EQ(e->BuildKey(withNull.data(), k1, 1, true), 0u);
        ASSERT_EQ(e->BuildKey(withValue.data(), k2, 2, true), 0u);
        EXPECT_EQ(e->CompareKey(k1, k2), c.nullAgainstValue);
        // Swapping the keys must turn the sign round, and a key must equal itself even with nulls
        // in it.
        EXPECT_EQ(e->CompareKey(k2, k1), -c.nullAgainstValue);
        EXPECT_EQ(e->CompareKey(k1, k1), 0);
        e->FreeKey(k1);
        e->FreeKey(k2);
    }
}

TEST_F(KeyEngineTest, AKeyBuiltOverAnyBufferHoldsOnlyTheRecordsValuesAndNulls)
{
    // Integer keys of 1 to 8 bytes (their stored bytes), the last field required: a bitmap of two bytes.
    const std::vector<int32_t> fields{3, 4, 5, 6, 7, 8, 9, 10, 27};
    auto* descriptor = static_cast<TqmCompKeyDescriptor*>(AddIndex());
    // Fields 3 to 10 are nullable and field 27 is rInt, which must always get a value.
    for (const int32_t field : fields)
        descriptor->Add(field);
    TqmBaseKeyEngine* engine = Engine(descriptor);
    const size_t length = engine->KeyLength();
    // Which fields are null, bit i for key field i.
    for (const uint32_t nulls : {0x000u, 0x0FFu, 0x055u, 0x0AAu, 0x080u, 0x001u})
    {
        SCOPED_TRACE(nulls);
        std::vector<uint8_t> record = NewRecord();
        // Each value is one more than the field's place, so no value is 0 and none can be taken
        // for the zero bytes of a null field.
        for (size_t i = 0; i < fields.size(); ++i)
            if (!(nulls >> i & 1))
                Fields()->fsdSetFieldByIndexAsVariant(record.data(), fields[i], Variant(int32_t(i) + 1));
        // A buffer that held another key before, and a cleared one: the same key in both.
        std::vector<uint8_t> used(length, 0xAB);
        PqmByteArray cleared = engine->AllocKey();
        // The first call has to overwrite every byte of 0xAB, including those of null fields, or
        // the comparison of the two buffers fails.
        ASSERT_EQ(engine->BuildKey(record.data(), used.data(), 0, false), 0u);
        ASSERT_EQ(engine->BuildKey(record.data(), cleared, 0, false), 0u);
        EXPECT_EQ(std::memcmp(used.data(), cleared, length), 0);
        // The bits past the last field stay set, as in a cleared key.
        EXPECT_EQ(uint32_t(used[0] | used[1] << 8), nulls | 0xFE00u);
        // A null field has zeros for its value, so keys with the same nulls and values are equal
        // byte for byte.
        for (int32_t i = 0; i < int32_t(fields.size()); ++i)
        {
            const int32_t at = engine->GetKeyFieldOffset(i);
            const int32_t size = descriptor->ckdGetKeyField(i)->KeyLength();
            if (nulls >> i & 1)
                EXPECT_EQ(std::count(used.begin() + at, used.begin() + at + size, 0), size) << "field " << i;
            else
                EXPECT_EQ(engine->KeyAsVariant(used.data(), i).AsInteger(), i + 1) << "field " << i;
        }
        engine->FreeKey(cleared);
    }
}

TEST_F(KeyEngineTest, AnIntegerKeyFromANumberIsTheKeyOfARecordHoldingIt)
{
    // First fields of every integer width and sign, alone and before other fields (nine of them: a
    // bitmap of two bytes), and a key of a required field (no bitmap).
    struct TCase
    {
        std::vector<const char16_t*> Fields;
        int64_t Low, High;
    };
    const std::vector<TCase> cases{
        {{u"fByte"}, 0, 255},
        {{u"fInt8", u"fShort"}, -128, 127},
        {{u"fWord16", u"fInt32"}, 0, 65535},
        {{u"fInt16"}, -32768, 32767},
        {{u"fWord32", u"fDouble"}, 0, 4294967295},
        {{u"fInt32", u"fInt64", u"fByte", u"fInt8", u"fInt16", u"fWord16", u"fWord32", u"fAutoInc", u"fWide"},
         INT32_MIN,
         INT32_MAX},
        {{u"fInt64", u"fShort"}, INT64_MIN, INT64_MAX},
        {{u"rInt"}, INT32_MIN, INT32_MAX},
    };
    for (const TCase& c : cases)
    {
        SCOPED_TRACE(testing::Message()
                     << "first field " << Utf16ToUtf8(c.Fields[0]) << ", " << c.Fields.size() << " fields");
        auto* descriptor = static_cast<TqmCompKeyDescriptor*>(AddIndex());
        for (const char16_t* name : c.Fields)
            descriptor->Add(Field(name));
        TqmBaseKeyEngine* engine = Engine(descriptor);
        const size_t length = engine->KeyLength();
        // Both ends with their neighbours, and the numbers around 0 where a sign could be lost.
        std::vector<int64_t> values{c.Low, c.Low + 1, -1, 0, 1, c.High - 1, c.High};
        // Drops what the field cannot hold. For fByte the -1 goes and 0, 1, 0, 1, 254 and 255
        // remain; the repeats do no harm.
        std::erase_if(values, [&](int64_t v) { return v < c.Low || v > c.High; });
        for (const int64_t value : values)
        {
            // The other key fields null.
            std::vector<uint8_t> record = NewRecord();
            Set(record, c.Fields[0], Variant(static_cast<long long>(value)));
            // Different old contents in the two buffers, so that equal results mean both calls
            // filled the whole key, the null fields included.
            std::vector<uint8_t> built(length, 0xAB), direct(length, 0xCD);
            ASSERT_EQ(engine->BuildKey(record.data(), built.data(), 0, true), 0u);
            // Builds the key without a record: the number goes into the first field and the others
            // become null.
            ASSERT_TRUE(engine->BuildIntegerKey(value, direct.data())) << value;
            EXPECT_EQ(direct, built) << value;
            EXPECT_EQ(engine->KeyAsVariant(direct.data(), 0).AsInt64(), value);
        }
        // A number the field cannot hold is refused and leaves the buffer alone.
        std::vector<int64_t> outside;
        // The guards keep the sums from overflowing: a 64-bit field has no number outside its
        // range to try.
        if (c.Low > INT64_MIN) outside.push_back(c.Low - 1);
        if (c.High < INT64_MAX) outside.push_back(c.High + 1);
        for (const int64_t value : outside)
        {
            std::vector<uint8_t> untouched(length, 0xCD);
            EXPECT_FALSE(engine->BuildIntegerKey(value, untouched.data())) << value;
            // The buffer must not be touched by a refused number, not even in its null bits.
            EXPECT_EQ(std::count(untouched.begin(), untouched.end(), 0xCD), std::ptrdiff_t(length));
        }
    }
}

TEST_F(KeyEngineTest, FieldCountsAndPartialLengthsSelectWhatIsCompared)
{
    auto* descriptor = static_cast<TqmCompKeyDescriptor*>(AddIndex());
    for (const char16_t* name : {u"fInt32", u"fInt16", u"fNull", u"fInt8"})
        descriptor->Add(Field(name));
    // The two records agree in the integers before the text, differ in the fourth character of the
    // text, and differ in fInt8 the other way round. A result of 1 would therefore mean that the
    // text had been passed over.
    TqmBaseKeyEngine* e = Engine(descriptor);
    std::vector<uint8_t> a = NewRecord(), b = NewRecord();
    Set(a, u"fInt32", Variant(1)), Set(b, u"fInt32", Variant(1));
    Set(a, u"fInt16", Variant(2)), Set(b, u"fInt16", Variant(2));
    Set(a, u"fNull", Variant(u"abcX")), Set(b, u"fNull", Variant(u"abcY"));
    Set(a, u"fInt8", Variant(9)), Set(b, u"fInt8", Variant(1));
    PqmByteArray ka = e->AllocKey(), kb = e->AllocKey();
    e->BuildKey(a.data(), ka, 0, true);
    e->BuildKey(b.data(), kb, 0, true);
    struct Case
    {
        int32_t count, partial, result;
    };
    for (const Case& c : std::vector<Case>{{0, 0, -1},  // field 2 decides
                                           {2, 0, 0},   // fields 0 and 1 agree
                                           {2, 3, 0},   // and a 3-character prefix of field 2
                                           {2, 4, -1},  // a 4-character prefix differs
                                           {0, 3, 0},   // a prefix of field 0 only
                                           {0, -1, 0},  // nothing
                                           {4, 0, -1},  // all four
                                           {3, 9, -1}}) // at most three whole fields, then a prefix
    {
        // Keys and records must give the same result for the same count and length, so both calls
        // are made with each row.
        EXPECT_EQ(e->CompareKey(ka, kb, c.count, c.partial), c.result) << c.count << "/" << c.partial;
        EXPECT_EQ(e->CompareRecord(a.data(), 0, b.data(), 0, c.count, c.partial), c.result);
    }
    e->FreeKey(ka);
    e->FreeKey(kb);
}

TEST_F(KeyEngineTest, KeysAsTextValuesAndFilterFields)
{
    auto* descriptor = static_cast<TqmCompKeyDescriptor*>(AddIndex());
    descriptor->Add(Field(u"fWide"));
    descriptor->Add(Field(u"fInt32"));
    // This key field engine keeps only the digits of the text, so the key holds 12 for a1b2.
    descriptor->Add(Field(u"fShort"))->SetKeyFieldEngine(u"NumbersOnly");
    TqmBaseKeyEngine* e = Engine(descriptor);
    // fInt32 is not set and so appears as a null in the text, the values and the filter fields.
    std::vector<uint8_t> r = NewRecord();
    Set(r, u"fWide", Variant(u"it's"));
    Set(r, u"fShort", Variant(u"a1b2"));
    PqmByteArray key = e->AllocKey();
    e->BuildKey(r.data(), key, 0, true);
    // Texts stand in single quotes, and a quote within the text is doubled.
    EXPECT_EQ(e->KeyAsString(key), u"'it''s', NULL, '12'");
    const Variant values = e->KeyAsVariant(key, -1);
    EXPECT_EQ(values.VArray()[0].AsString(), u"it's");

    // Fills the container with one named value for each key field.
    auto data = qmCreateExceptionDataContainer(u"Key");
    e->KeyAsExceptionData(key, data.get());
    ASSERT_EQ(data->Count(), 3);
    EXPECT_EQ(data->Values(0)->GetName(), u"fWide");
    EXPECT_EQ(data->Values(1)->GetName(), u"fInt32");

    // The fields of a key buffer as a filter reads them, by number or name.
    EXPECT_EQ(e->GetFieldFromName(u"FWIDE"), 0);
    EXPECT_EQ(e->GetFieldFromName(u"fShort_NumbersOnly"), 2);
    EXPECT_EQ(e->GetFieldFromName(u"fShort"), -1);
    uint16_t type = 0, size = 0, codePage = 0;
    bool isNull = false;
    const void* value = nullptr;
    // A null field is still found and gives its type, but the value pointer is null and must not
    // be read.
    ASSERT_TRUE(e->GetFieldForFilter(1, nullptr, key, type, size, isNull, value, codePage));
    EXPECT_EQ(type, qmtInt32);
    EXPECT_TRUE(isNull);
    EXPECT_EQ(value, nullptr);
    // With field number -1 the name is used for the search.
    ASSERT_TRUE(e->GetFieldForFilter(-1, "fShort_NumbersOnly", key, type, size, isNull, value, codePage));
    EXPECT_EQ(type, qmtShortString);
    EXPECT_EQ(size, 2u);
    // The size tells how many bytes belong to the value: the two digits, and not the six the field
    // has room for.
    EXPECT_EQ(std::string(static_cast<const char*>(value), 2), "12");
    // The number after the last key field is answered with false and not with an exception.
    EXPECT_FALSE(e->GetFieldForFilter(3, nullptr, key, type, size, isNull, value, codePage));

    auto info = qmCreateExceptionDataContainer(u"Engine");
    e->WriteInfo(info.get());
    EXPECT_TRUE(test::Contains(info->ToString(), u"qmtWideString")) << Utf16ToUtf8(info->ToString());
    e->FreeKey(key);
}

TEST_F(KeyEngineTest, ConditionalKeysLeaveOutRecordsTheConditionRefuses)
{
    // The condition reads record images: fInt32 must be positive.
    static int32_t offset;
    // Depends on the record layout of this dictionary, so it is set anew on each run of the test.
    offset = Fields()->FieldDescriptor(Field(u"fInt32"))->Offset();
    auto positive = [](void*, const void* aRecord)
    {
        int32_t v;
        // Copied out, as a field in a record need not lie at an address fit for an int32_t.
        std::memcpy(&v, static_cast<const uint8_t*>(aRecord) + offset, 4);
        return v > 0;
    };
    // The condition belongs to the base class of the engines, so it is tried with a composite key
    // and with a reference key. Only the first kind takes key fields.
    for (TqmBaseKeyDescriptor* descriptor : {AddIndex(), AddIndex(TqmRefKeyDescriptor::StaticClass())})
    {
        if (auto* comp = dynamic_cast<TqmCompKeyDescriptor*>(descriptor)) comp->Add(Field(u"fInt16"));
        // Set before the engine is created, which makes its own active filter from it.
        descriptor->SetFilter(qmNew<TqmCallbackFilterDescriptor>(nullptr, positive));
        TqmBaseKeyEngine* e = Engine(descriptor);
        ASSERT_NE(e->Filter(), nullptr);
        EXPECT_TRUE(e->Filter()->GetActive());
        std::vector<uint8_t> in = NewRecord(), out = NewRecord();
        // The condition looks at fInt32, which is not part of either key: it reads the whole
        // record and not the key.
        Set(in, u"fInt32", Variant(5));
        Set(out, u"fInt32", Variant(-5));
        PqmByteArray key = e->AllocKey();
        EXPECT_EQ(e->BuildKey(in.data(), key, 7, false), 0u);
        // An excluded record is reported by a code of its own, so a caller can tell it from an
        // error.
        EXPECT_EQ(e->BuildKey(out.data(), key, 7, false), qmKeyExcluded);
        // Positioning and comparing records ignore the condition.
        EXPECT_EQ(e->BuildKey(out.data(), key, 7, true), 0u);
        // Equal, because fInt16 is null in both records and neither call gives a reference number;
        // that fInt32 differs does not count.
        EXPECT_EQ(e->CompareRecord(in.data(), out.data()), 0);
        e->FreeKey(key);
    }
}

TEST_F(KeyEngineTest, ReferenceKeysAreSignedReferenceNumbers)
{
    // Index 0 comes with every new dictionary and has the reference number as its key.
    TqmBaseKeyEngine* e = Engine(fDict->IndicesDescriptor()->IndexDescriptor(0)->KeyDescriptor());
    ASSERT_EQ(e->ClassType(), TqmRefKeyEngine::StaticClass());
    EXPECT_EQ(e->KeyLength(), 8u);
    PqmByteArray low = e->AllocKey(), high = e->AllocKey();
    // The record may be null, because the key consists of the reference number alone. The number
    // is the smallest but one of all signed 64-bit values; read as unsigned it would be far above
    // 0.
    ASSERT_EQ(e->BuildKey(nullptr, low, int64_t(0x8000000000000001ull), false), 0u);
    ASSERT_EQ(e->BuildKey(nullptr, high, 0, false), 0u);
    EXPECT_EQ(e->CompareKey(low, high), -1);
    ASSERT_TRUE(e->HasSortPrefix());
    // Prefixes are compared unsigned, so the engine has to map negative numbers below the others.
    EXPECT_LT(e->SortPrefix(low), e->SortPrefix(high));
    // Without records the reference numbers, 5 and 4, give the result.
    EXPECT_EQ(e->CompareRecord(nullptr, 5, nullptr, 4), 1);
    EXPECT_EQ(e->KeyAsVariant(low, 0).VInt64(), int64_t(0x8000000000000001ull));
    EXPECT_EQ(e->KeyAsString(high), u"0");
    // The key has a single field, so 1 is already out of range.
    ExpectCode(9999, [&] { e->KeyAsVariant(low, 1); });
    EXPECT_EQ(e->GetFieldFromName(u"refnr"), 0);
    uint16_t type = 0, size = 0, codePage = 0;
    bool isNull = false;
    const void* value = nullptr;
    ASSERT_TRUE(e->GetFieldForFilter(-1, "RefNr", high, type, size, isNull, value, codePage));
    EXPECT_EQ(type, qmtInt64);
    EXPECT_FALSE(isNull);
    // The filter access answers false for the same field number that makes KeyAsVariant raise an
    // exception.
    EXPECT_FALSE(e->GetFieldForFilter(1, nullptr, high, type, size, isNull, value, codePage));
    e->FreeKey(low);
    e->FreeKey(high);
}

// Keys led by an integer read their sort prefix inline; the index searches order keys by it alone where
// it decides. At every width's extremes, both directions and both null placements it is the engine's
// prefix, and equal ordinals of one-field keys without nulls are equal keys.
TEST_F(KeyEngineTest, InlineOrdinalsAreTheSortPrefixesOfIntegerKeys)
{
    // The key fields of a case and whether an ordinal is expected for them. The first field
    // settles that, so a key led by a text or a double has none, even with an integer behind it.
    struct KeyCase
    {
        std::vector<const char16_t*> fields;
        bool known;
        bool noNull = false;
    };
    std::vector<KeyCase> cases;
    for (const char16_t* name : {u"fByte", u"fWord16", u"fWord32", u"fInt8", u"fInt16", u"fInt32", u"fInt64",
                                 u"fAutoInc", u"fCurrency", u"fDate", u"fTime", u"fRecRev", u"fBCD"})
        cases.push_back({{name}, true});
    cases.push_back({{u"rInt"}, true, true});
    cases.push_back({{u"fInt32", u"fShort"}, true});
    cases.push_back({{u"fDouble"}, false});
    cases.push_back({{u"fShort", u"fInt32"}, false});
    // Raw field bytes (little-endian, cut to the field's width): every width's sign and end patterns.
    const std::vector<uint64_t> raws{0,          1,          UINT64_MAX,       0x80,
                                     0x7F,       0x8000,     0x7FFF,           0x80000000,
                                     0x7FFFFFFF, 1ull << 63, (1ull << 63) - 1, 0xFFFFFFFE};
    for (const KeyCase& c : cases)
        for (const bool ascend : {true, false})
            for (const TqmNullBehaviour nulls : {nbTop, nbBottom})
            {
                SCOPED_TRACE(testing::Message() << "case " << (&c - cases.data()) << " ascending " << ascend
                                                << " nulls " << int(nulls));
                auto* descriptor = static_cast<TqmCompKeyDescriptor*>(
                    AddIndex(c.noNull ? TqmNoNullCompKeyDescriptor::StaticClass() : nullptr));
                // All fields of the key get the same direction and null placement.
                for (const char16_t* name : c.fields)
                {
                    TqmKeyFieldDescriptor* kf = descriptor->Add(Field(name));
                    kf->SetAscend(ascend);
                    kf->SetNullBehaviour(nulls);
                }
                TqmBaseKeyEngine* engine = Engine(descriptor);
                const TqmKeyOrdinal& ordinal = engine->Ordinal();
                ASSERT_EQ(ordinal.Known(), c.known);
                if (!c.known) continue;
                // With a second field the ordinal covers only part of the key, so equal ordinals
                // leave the order open.
                EXPECT_EQ(ordinal.Decides, c.fields.size() == 1);
                std::vector<std::vector<uint8_t>> keys;
                // Runs one step beyond the patterns, for the record with the null.
                for (size_t i = 0; i <= raws.size(); ++i)
                {
                    std::vector<uint8_t> r = NewRecord();
                    // The last record leaves the field null (none can be in the required field).
                    if (i < raws.size() || c.noNull)
                        Fields()->SetRecordField(Field(c.fields[0]), r.data(), &raws[i % raws.size()]);
                    // The text alternates, so keys can tie in the integer and still differ. In
                    // fInt32 pattern 0 and pattern 9 both leave four zero bytes, but the texts are
                    // a and b; equal ordinals must not be taken for equal keys there.
                    Set(r, u"fShort", Variant(std::u16string(i % 2 ? u"b" : u"a")));
                    keys.emplace_back(engine->KeyLength());
                    ASSERT_EQ(engine->BuildKey(r.data(), keys.back().data(), 0, true), 0u);
                }
                for (const auto& a : keys)
                {
                    // The inline calculation must give the very number the engine's own call
                    // gives.
                    ASSERT_EQ(ordinal.Of(a.data()), engine->SortPrefix(a.data()));
                    for (const auto& b : keys)
                    {
                        const int32_t order = engine->CompareKey(a.data(), b.data());
                        const uint64_t x = ordinal.Of(a.data()), y = ordinal.Of(b.data());
                        // Different ordinals decide the order of whole keys, nulls included,
                        // whatever fields follow.
                        if (x != y)
                        {
                            ASSERT_EQ(order, x < y ? -1 : 1);
                        }
                        else if (ordinal.Decides && !ordinal.IsNull(a.data()) && !ordinal.IsNull(b.data()))
                        {
                            ASSERT_EQ(order, 0);
                        }
                    }
                }
            }
    // Reference keys: the signed reference number.
    TqmBaseKeyEngine* refs = Engine(fDict->IndicesDescriptor()->IndexDescriptor(0)->KeyDescriptor());
    ASSERT_TRUE(refs->Ordinal().Decides);
    for (const uint64_t raw : raws)
    {
        // The same patterns serve as reference numbers; those with the top bit set are negative.
        PqmByteArray key = refs->AllocKey();
        ASSERT_EQ(refs->BuildKey(nullptr, key, int64_t(raw), false), 0u);
        EXPECT_EQ(refs->Ordinal().Of(key), refs->SortPrefix(key));
        refs->FreeKey(key);
    }
}

TEST_F(KeyEngineTest, UnknownKeyClassesAreRefusedWithTheirDerivedEngineName)
{
    // The descriptor can be created and given a field; the refusal comes when an engine is wanted
    // for it.
    TqmBaseKeyDescriptor* odd = AddIndex(TqmOddKeyDescriptor::StaticClass());
    static_cast<TqmCompKeyDescriptor*>(odd)->Add(Field(u"fInt32"));
    // The name is derived from the descriptor's class name, with Descriptor replaced by Engine.
    const std::u16string message = u"Unknown Key engine: \"TqmOddKeyEngine\"";
    EXPECT_TRUE(test::Contains(ExpectCode(15503, [&] { TqmBaseKeyEngine::CreateFor(odd); }), message));
    EXPECT_TRUE(test::Contains(
        ExpectCode(15503, [&] { TqmBaseKeyEngine::CheckValidBaseFromDescriptor(odd); }), message));
    // An address that is never read, there only to be not null: the check two lines on then shows
    // that a failed call sets the pointer to null.
    TqmBaseKeyEngine* engine = reinterpret_cast<TqmBaseKeyEngine*>(1);
    // Returns the code where CreateFor raises an exception.
    EXPECT_EQ(TqmBaseKeyEngine::TryCreateFor(odd, engine), 15503u);
    EXPECT_EQ(engine, nullptr);
    // The pending message goes with the next exception made for the code on this thread.
    EqmBaseException raised(15503);
    EXPECT_TRUE(test::Contains(raised.Message(), message)) << Utf16ToUtf8(raised.Message());

    // Each engine takes only its own kind of descriptor.
    TqmBaseKeyDescriptor* refKey = fDict->IndicesDescriptor()->IndexDescriptor(0)->KeyDescriptor();
    EXPECT_THROW(TqmCompKeyEngine::CheckValidFromDescriptor(refKey), EqmBaseKeyEngineException);
    // The odd class descends from the composite key, so the reference engine refuses it for its
    // kind and not for its missing engine.
    EXPECT_THROW(TqmRefKeyEngine::CheckValidFromDescriptor(odd), EqmBaseKeyEngineException);
    // The last call must pass without an exception: asked through the base class, a reference key
    // finds its engine.
    TqmBaseKeyEngine::CheckValidBaseFromDescriptor(refKey);
}

} // namespace
} // namespace qm
