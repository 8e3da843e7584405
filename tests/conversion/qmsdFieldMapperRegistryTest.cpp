// The registry as the start call fills it, the lookup through it, and the field mapping descriptor
// with its stream.

#include "FieldMapperTestSupport.h"
#include "MapperCursorSupport.h"

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "foundation/qmllStreams.h"

#include <map>
#include <set>
#include <string>

using namespace qm;
using namespace qm::test;

namespace
{

// The pairs of the registry, written out independently of the unit's own table: each source type's
// serving class for each target.
using Targets = std::set<TqmFieldType>;

// Targets shared by the Boolean, character and numeric sources: 21 types. The date and time types,
// Guid and FmtBCD are missing here, so a source that also reaches one of them gets it through Plus
// or a separate row.
const Targets kN = {qmtBoolean,    qmtChar,     qmtWideChar, qmtByte,      qmtWord16,      qmtWord32,
                    qmtInt8,       qmtInt16,    qmtInt32,    qmtInt64,     qmtAutoInc,     qmtSingle,
                    qmtDouble,     qmtExtended, qmtCurrency, qmtByteArray, qmtShortString, qmtNullString,
                    qmtWideString, qmtRecRev,   qmtBCD};
// Targets of the three string sources apart from the string types themselves: 22 types. The string
// targets are left out because other classes serve them, and listing them here would trip the
// duplicate check in ExpectedPairs. FmtBCD is not reachable from text.
const Targets kS = {qmtBoolean,   qmtChar,     qmtWideChar, qmtByte,  qmtWord16,  qmtWord32,
                    qmtInt8,      qmtInt16,    qmtInt32,    qmtInt64, qmtAutoInc, qmtSingle,
                    qmtDouble,    qmtExtended, qmtCurrency, qmtDate,  qmtTime,    qmtDateTime,
                    qmtByteArray, qmtRecRev,   qmtGuid,     qmtBCD};
// Types that convert to FmtBCD and from it. The set is used in both directions, so a type added
// here adds two pairs to the expected total.
const Targets kFmtBcdPartners = {qmtByte,   qmtWord16,   qmtWord32,   qmtAutoInc, qmtRecRev,
                                 qmtInt8,   qmtInt16,    qmtInt32,    qmtInt64,   qmtSingle,
                                 qmtDouble, qmtExtended, qmtCurrency, qmtBCD};
const Targets kDateTargets = {qmtDate,        qmtTime,       qmtDateTime,  qmtByteArray,
                              qmtShortString, qmtNullString, qmtWideString};

Targets Plus(Targets aTargets, TqmFieldType aType)
{
    // The set arrives by value, so the shared constant it was copied from stays as it is.
    aTargets.insert(aType);
    return aTargets;
}

// source → target → class name.
std::map<TqmFieldType, std::map<TqmFieldType, std::u16string>> ExpectedPairs()
{
    // A source type without any conversion has no row at all, so readers must look it up with find
    // before they touch the inner map.
    std::map<TqmFieldType, std::map<TqmFieldType, std::u16string>> pairs;
    auto add =
        [&](std::initializer_list<TqmFieldType> aSources, const Targets& aTargets, const char16_t* aClass)
    {
        for (TqmFieldType source : aSources)
            for (TqmFieldType target : aTargets)
            {
                // ASSERT_EQ leaves just this lambda, not ExpectedPairs: a duplicate is reported
                // and the rest of that row is skipped. The subscript also creates the source's row
                // on first use.
                ASSERT_EQ(pairs[source].count(target), 0u) << "one class per pair";
                pairs[source][target] = aClass;
            }
    };
    add({qmtBoolean}, kN, u"TqmBooleanMapper");
    add({qmtChar}, kN, u"TqmCharMapper");
    add({qmtWideChar}, kN, u"TqmWideCharMapper");
    add({qmtByte}, kN, u"TqmByte8Mapper");
    add({qmtWord16}, kN, u"TqmWord16Mapper");
    add({qmtWord32, qmtAutoInc, qmtRecRev}, kN, u"TqmWord32Mapper");
    add({qmtInt8}, kN, u"TqmInt8Mapper");
    add({qmtInt16}, kN, u"TqmInt16Mapper");
    add({qmtInt32}, kN, u"TqmInt32Mapper");
    add({qmtInt64}, kN, u"TqmInt64Mapper");
    add({qmtSingle}, kN, u"TqmSingleMapper");
    // Double is the one source of the numeric group that also reaches DateTime; the row for
    // DateTime below holds the way back to Double.
    add({qmtDouble}, Plus(kN, qmtDateTime), u"TqmDoubleMapper");
    add({qmtExtended}, kN, u"TqmExtendedMapper");
    add({qmtCurrency, qmtBCD}, kN, u"TqmCurrencyMapper");
    // These sources already have a row from kN. FmtBCD is not in kN, so this adds one target to
    // each without a clash, served by the FmtBCD class instead of the source's own.
    for (TqmFieldType source : kFmtBcdPartners)
        add({source}, {qmtFmtBCD}, u"TqmFmtBCDMapper");
    // Fifteen targets: the fourteen partners and FmtBCD itself.
    add({qmtFmtBCD}, Plus(kFmtBcdPartners, qmtFmtBCD), u"TqmFmtBCDMapper");
    add({qmtDate}, kDateTargets, u"TqmDateMapper");
    add({qmtTime}, kDateTargets, u"TqmTimeMapper");
    add({qmtDateTime}, Plus(kDateTargets, qmtDouble), u"TqmDateTimeMapper");
    add({qmtByteArray}, {qmtByteArray, qmtGuid, qmtShortString, qmtNullString, qmtWideString},
        u"TqmByteArrayMapper");
    add({qmtGuid}, {qmtGuid, qmtByteArray, qmtShortString, qmtNullString, qmtWideString}, u"TqmGuidMapper");
    // From here the pairs between string types are split over several classes, by source and
    // target kind, whereas the rows from kS give each string source one class for its other
    // targets.
    add({qmtShortString}, {qmtShortString}, u"TqmShortStringToShortStringMapper");
    add({qmtShortString}, {qmtNullString}, u"TqmShortStringToNullStringMapper");
    add({qmtNullString}, {qmtNullString}, u"TqmNullStringToNullStringMapper");
    add({qmtNullString}, {qmtShortString}, u"TqmNullStringToShortStringMapper");
    add({qmtShortString, qmtNullString}, {qmtWideString}, u"TqmAnsiStringToWideStringMapper");
    add({qmtWideString}, {qmtShortString, qmtNullString}, u"TqmWideStringToAnsiStringMapper");
    add({qmtWideString}, {qmtWideString}, u"TqmWideStringToWideStringMapper");
    add({qmtShortString}, kS, u"TqmShortStringMapper");
    add({qmtNullString}, kS, u"TqmNullStringMapper");
    add({qmtWideString}, kS, u"TqmWideStringMapper");
    return pairs;
}

// A field of the type large enough for every conversion the registry offers.
FieldSpec RoomyField(TqmFieldType aType)
{
    // The sizes matter because some lookups depend on them: a WideChar gets no method for a
    // ByteArray of one byte, for example. Twenty bytes hold the 16 of a Guid, and fifty characters
    // leave room for the text forms. Types in the default branch need no length.
    switch (aType)
    {
    case qmtShortString:
    case qmtNullString:
    case qmtWideString:
        return {aType, 50};
    case qmtByteArray:
        return {aType, 20};
    case qmtBCD:
        return {aType, 20, 4};
    case qmtFmtBCD:
        return {aType, 30, 5};
    default:
        return {aType};
    }
}

TEST(qmsdFieldMapperRegistry, EveryPairHasTheClassTheTableNames)
{
    // Walks the full square of source and target types, so a pair registered by mistake fails just
    // as a missing one does.
    const auto expected = ExpectedPairs();
    int pairCount = 0;
    for (int s = 0; s < qmFieldTypeCount; ++s)
        for (int t = 0; t < qmFieldTypeCount; ++t)
        {
            const auto source = TqmFieldType(s), target = TqmFieldType(t);
            SCOPED_TRACE(Utf16ToUtf8(qmFieldTypeValueName(source)) + " to " +
                         Utf16ToUtf8(qmFieldTypeValueName(target)));
            // This reads the registered list itself and makes no mapper, so field lengths and data
            // loss actions play no part here.
            const auto& list = qmRegisteredFieldMappers(source, target);
            const auto row = expected.find(source);
            const bool listed = row != expected.end() && row->second.count(target) > 0;
            if (!listed)
            {
                EXPECT_TRUE(list.empty());
                continue;
            }
            ++pairCount;
            // An assertion, because list[0] below must exist. A second entry would mean that two
            // classes compete for the pair.
            ASSERT_EQ(list.size(), 1u);
            EXPECT_EQ(Utf16ToUtf8(list[0]->ClassName()), Utf16ToUtf8(row->second.at(target)));
        }
    // Guards the table itself against a lost row. The sum is 358 for the seventeen sources using
    // kN (17 × 21, plus DateTime for Double), 14 + 15 for FmtBCD, 7 + 7 + 8 for the date types, 5
    // + 5 for ByteArray and Guid, 9 between string types and 3 × 22 from kS, which makes 494.
    EXPECT_EQ(pairCount, 494);
}

// Only the date/time pairs with nothing to carry over exist in best fit alone; pairs outside the table
// have no method in any mode.
TEST(qmsdFieldMapperRegistry, EveryPairAnswersAMethodOrARefusal)
{
    const auto expected = ExpectedPairs();
    // A date holds no time of day and a time holds no date, so these conversions lose the whole
    // value and a checking lookup offers no method. DateTime to Date or Time is not listed: there
    // a part survives.
    const std::set<std::pair<TqmFieldType, TqmFieldType>> bestFitOnly = {
        {qmtDate, qmtTime}, {qmtTime, qmtDate}, {qmtTime, qmtDateTime}};
    for (int s = 0; s < qmFieldTypeCount; ++s)
        for (int t = 0; t < qmFieldTypeCount; ++t)
        {
            const auto source = TqmFieldType(s), target = TqmFieldType(t);
            const auto row = expected.find(source);
            const bool listed = row != expected.end() && row->second.count(target) > 0;
            // NoDesc makes the lookup without a descriptor, which must refuse the same pairs as
            // the checking mode.
            for (Mode mode : {Mode::BestFit, Mode::Check, Mode::NoDesc})
            {
                SCOPED_TRACE(Utf16ToUtf8(qmFieldTypeValueName(source)) + " to " +
                             Utf16ToUtf8(qmFieldTypeValueName(target)) + ", " + ModeName(mode));
                // A new lookup for each mode. Roomy fields on both sides make sure that a missing
                // method is due to the pair or the mode and not to a short field.
                Mapping mapping(RoomyField(source), RoomyField(target), mode);
                const bool expectMethod =
                    listed && (mode == Mode::BestFit || !bestFitOnly.count({source, target}));
                EXPECT_EQ(mapping.Assigned(), expectMethod);
                // An instance always belongs to the serving class, and comes only with a method.
                if (mapping.Instance())
                {
                    EXPECT_TRUE(mapping.Assigned());
                    EXPECT_EQ(Utf16ToUtf8(mapping.Instance()->ClassName()),
                              Utf16ToUtf8(row->second.at(target)));
                }
            }
        }
}

// Int16 to Int8 can overflow, so its checking and best fit routines differ and the code pointers
// tell which one was chosen. dlaNull and a missing descriptor must both lead to the routine that
// dlaFail gets; what to do about a refusal is left to the caller.
TEST(qmsdFieldMapperRegistry, DlaNullChoosesTheCheckingRoutine)
{
    Mapping check({qmtInt16}, {qmtInt8}, Mode::Check);
    Mapping null({qmtInt16}, {qmtInt8}, Mode::NullAct);
    Mapping none({qmtInt16}, {qmtInt8}, Mode::NoDesc);
    Mapping bestFit({qmtInt16}, {qmtInt8}, Mode::BestFit);
    EXPECT_EQ(check.Method().Code, null.Method().Code);
    EXPECT_EQ(check.Method().Code, none.Method().Code);
    EXPECT_NE(check.Method().Code, bestFit.Method().Code);
    // A routine without state belongs to its class: no instance to free.
    EXPECT_EQ(check.Instance(), nullptr);
    // The method's object is then the class object, which outlives the lookup, so such a method
    // can be called after the mapping is gone.
    EXPECT_EQ(check.Method().Object, TqmInt16Mapper::StaticClass());
}

// The registry is already filled when this test runs, so the start call here is an additional one.
TEST(qmsdFieldMapperRegistry, RepeatedStartsRegisterOnce)
{
    // A second fill would put the class in the list twice and the size would be 2.
    qmStartFieldMappers();
    EXPECT_EQ(qmRegisteredFieldMappers(qmtInt32, qmtInt8).size(), 1u);
    // Balances the start above. The entries must survive it, since the other tests in this program
    // read the same registry.
    qmStopFieldMappers();
    EXPECT_EQ(qmRegisteredFieldMappers(qmtInt32, qmtInt8).size(), 1u);
}

// ---------------------------------------------------------------------------------------------------
// Classes registered later are asked first

int gDeclinedInstances = 0;

// Declines every pair, after making (and handing back) an instance the lookup must free.
class TTestDecliningMapper : public TqmBaseFieldMapper
{
    QM_CLASS(TTestDecliningMapper)

  public:
    static TqmBaseFieldMapper* ProvideMapper(const TqmMapperRequest&, TqmMappingMethod& aMapper)
    {
        // An unassigned method is what declines the pair. The returned pointer does not say so:
        // TTestServingMapper serves its pair and returns null.
        aMapper.Clear();
        // Counts how often the class was asked, which lets the test tell a lookup that passed
        // through it from one that stopped earlier.
        ++gDeclinedInstances;
        return qmNew<TTestDecliningMapper>();
    }
};

// Each Marker gives a separate class with its own routine, so the byte found in the target tells
// which class the lookup chose. Markers must not be 0, which MarkerOfInterval returns when there
// is no method.
template <uint8_t Marker> class TTestServingMapper : public TqmBaseFieldMapper
{
    QM_CLASS(TTestServingMapper)

  public:
    static uint32_t Mark(const void*, void* aTarget)
    {
        *static_cast<uint8_t*>(aTarget) = Marker;
        return qmMappedOk;
    }
    static TqmBaseFieldMapper* ProvideMapper(const TqmMapperRequest&, TqmMappingMethod& aMapper)
    {
        // The routine is bound to the class object and keeps no state, so there is no instance to
        // hand over and null is returned.
        aMapper = qmClassMethod<&Mark>(StaticClass());
        return nullptr;
    }
};

using TTestFirstMapper = TTestServingMapper<1>;
using TTestSecondMapper = TTestServingMapper<2>;

} // namespace

// The class objects are defined at global scope, between the two unnamed namespaces, which is why
// the first one is closed above and reopened below.
QM_FIELD_MAPPER_CLASS_INFO(TTestDecliningMapper)
template <>::qm::TqmClass TTestFirstMapper::StaticClass() noexcept
{
    // Static, because its address is the identity of the class and is handed out to callers. The
    // creator given here is the ProvideMapper that the lookup calls.
    static const TqmFieldMapperClassInfo cInfo(u"TTestFirstMapper", TqmBaseFieldMapper::StaticClass(),
                                               &TTestFirstMapper::ProvideMapper);
    return &cInfo;
}
// An explicit specialization like the one above, so that the two markers have different class
// objects and names.
template <>::qm::TqmClass TTestSecondMapper::StaticClass() noexcept
{
    static const TqmFieldMapperClassInfo cInfo(u"TTestSecondMapper", TqmBaseFieldMapper::StaticClass(),
                                               &TTestSecondMapper::ProvideMapper);
    return &cInfo;
}

namespace
{

template <class C> TqmBaseFieldMapperClass ClassOf()
{
    // The cast is unchecked: C must be a mapper class whose class object was built as mapper class
    // information, as those of the test classes are.
    return static_cast<TqmBaseFieldMapperClass>(C::StaticClass());
}

// Makes a fresh lookup on every call, so it reflects the registrations of that moment. The result
// is the marker of the serving class, or 0 if none serves the pair.
uint8_t MarkerOfInterval()
{
    Mapping mapping({qmtInterval}, {qmtInterval}, Mode::BestFit);
    if (!mapping.Assigned()) return 0;
    // The source may be empty because Mark ignores it and writes one byte to the target.
    return mapping.Run({}).Target[0];
}

// Interval is used because the table has no pair for it, so the test classes are the only ones in
// its list.
TEST(qmsdFieldMapperRegistry, TheClassRegisteredLastIsAskedFirst)
{
    EXPECT_EQ(MarkerOfInterval(), 0) << "Interval has no conversion";
    qmRegisterFieldMapper(ClassOf<TTestFirstMapper>(), qmtInterval, qmtInterval);
    qmRegisterFieldMapper(ClassOf<TTestDecliningMapper>(), qmtInterval, qmtInterval);
    // The counter is global and is set back here so that the lookup below is the one measured.
    gDeclinedInstances = 0;
    EXPECT_EQ(MarkerOfInterval(), 1) << "the declining class is asked first, then the earlier one";
    EXPECT_EQ(gDeclinedInstances, 1);
    // The list is now First, Declining, Second and is asked from the end. Second serves at once,
    // so the counter stays at 1.
    qmRegisterFieldMapper(ClassOf<TTestSecondMapper>(), qmtInterval, qmtInterval);
    EXPECT_EQ(MarkerOfInterval(), 2);
    EXPECT_EQ(gDeclinedInstances, 1) << "a later class that serves ends the lookup";
    // The registry is shared by the whole program: an entry left behind would make the test that
    // walks every pair find an Interval conversion.
    qmUnregisterFieldMapper(ClassOf<TTestSecondMapper>(), qmtInterval, qmtInterval);
    qmUnregisterFieldMapper(ClassOf<TTestDecliningMapper>(), qmtInterval, qmtInterval);
    qmUnregisterFieldMapper(ClassOf<TTestFirstMapper>(), qmtInterval, qmtInterval);
    EXPECT_TRUE(qmRegisteredFieldMappers(qmtInterval, qmtInterval).empty());
}

// ---------------------------------------------------------------------------------------------------
// Lookup by the names of a description

TEST(qmsdFieldMapperRegistry, ByNameFindsTheFieldsOfBothTables)
{
    auto source = Own(qmNew<TqmDataDictionary>());
    auto target = Own(qmNew<TqmDataDictionary>());
    source->FieldsDescriptor()->AddField(u"Id", u"", qmtInt32, 0, 0, false);
    // Amount is the second field, so the name has to be what finds it.
    source->FieldsDescriptor()->AddField(u"Amount", u"", qmtInt16, 0, 0, false);
    target->FieldsDescriptor()->AddField(u"Small", u"", qmtInt8, 0, 0, false);

    auto map = [&](const char16_t* aSource, const char16_t* aTarget, TqmDataLossAction aAction)
    {
        auto desc = Own(qmNew<TqmFieldMapperDescriptor>(aSource, aTarget, aAction));
        TqmMappingMethod method;
        // The instance, if there is one, is freed at once while the method is returned. That is
        // sound just for routines without state, such as Int16 to Int8, whose object is the class
        // and not an instance.
        qmFree(TqmBaseFieldMapper::CreateMapper(source.get(), nullptr, target.get(), nullptr, desc.get(),
                                                method));
        return method;
    };
    const TqmMappingMethod method = map(u"amount", u"SMALL", dlaBestFit);
    ASSERT_TRUE(method.Assigned());
    // 300 does not fit an Int8, so best fit stores the nearest value it can hold, 127. The lookup
    // used "amount" and "SMALL", which shows that case does not count in names.
    const int16_t value = 300;
    int8_t stored = 0;
    EXPECT_EQ(method(&value, &stored), qmMappedOk);
    EXPECT_EQ(stored, 127);
    // One side is wrong at a time, so both the source name and the target name are shown to be
    // checked. An unknown name raises an error; it does not return an unassigned method.
    EXPECT_EQ(CodeOf([&] { map(u"Missing", u"Small", dlaFail); }), qmInvalidFieldNameErrorCode);
    EXPECT_EQ(CodeOf([&] { map(u"Id", u"Missing", dlaFail); }), qmInvalidFieldNameErrorCode);
}

// The same through the cursors of the two tables.
class qmsdFieldMapperRegistryCursors : public MapperCursorFixture
{
};

// The fields have the types used above, but the action is dlaFail, so 300 is refused with an error
// code instead of being stored as 127.
TEST_F(qmsdFieldMapperRegistryCursors, ByNameFindsTheFieldsOfTheCursorsTables)
{
    auto source = MakeTable({{u"Id", {qmtInt32}}, {u"Amount", {qmtInt16}}});
    auto target = MakeTable({{u"Small", {qmtInt8}}});
    TFakeCursor* sourceCursor = Cursor(source.get(), u"S");
    TFakeCursor* targetCursor = Cursor(target.get(), u"T");
    auto map = [&](const char16_t* aSource, const char16_t* aTarget)
    {
        auto desc = Own(qmNew<TqmFieldMapperDescriptor>(aSource, aTarget, dlaFail));
        TqmMappingMethod method;
        qmFree(TqmBaseFieldMapper::CreateMapper(sourceCursor, targetCursor, desc.get(), method));
        return method;
    };
    const TqmMappingMethod method = map(u"AMOUNT", u"small");
    ASSERT_TRUE(method.Assigned());
    const int16_t value = 300;
    int8_t stored = 0;
    EXPECT_EQ(method(&value, &stored), qmFieldTransformationErrorCode);
    // "Small" exists in the target table alone and "Id" in the source table alone. Each lookup
    // would succeed if the names were searched in the wrong table.
    EXPECT_EQ(CodeOf([&] { map(u"Small", u"Small"); }), qmInvalidFieldNameErrorCode);
    EXPECT_EQ(CodeOf([&] { map(u"Id", u"Id"); }), qmInvalidFieldNameErrorCode);
}

// ---------------------------------------------------------------------------------------------------
// The descriptor stream

// A registered subclass with a body of its own after the base's.
class TTestFieldMapperDescriptor : public TqmFieldMapperDescriptor
{
    QM_CLASS(TTestFieldMapperDescriptor)

  public:
    using TqmFieldMapperDescriptor::TqmFieldMapperDescriptor;
    // The base part goes first and Note follows it. LoadFromReader must read in the same order,
    // since the stream has nothing that would mark where one part ends.
    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override
    {
        TqmFieldMapperDescriptor::SaveToWriter(aWriter, aClientVersion);
        aWriter.WriteString(Note);
    }
    void LoadFromReader(TqmReader& aReader) override
    {
        TqmFieldMapperDescriptor::LoadFromReader(aReader);
        Note = aReader.ReadString();
    }
    std::u16string Note;
};

} // namespace

// The creator lets a reader build the subclass from its stored name. It takes both field names and
// the action, which stand in the stream ahead of the body that LoadFromReader reads.
QM_CLASS_INFO_AS(TTestFieldMapperDescriptor, TqmFieldMapperDescriptor::StaticClass(),
                 TqmFieldMapperDescriptorClassInfo,
                 [](const std::u16string& aSource, const std::u16string& aTarget,
                    TqmDataLossAction aAction) -> TqmFieldMapperDescriptor*
                 { return qmNew<TTestFieldMapperDescriptor>(aSource, aTarget, aAction); })

namespace
{

TEST(qmsdFieldMapperRegistry, DescriptorStreamRoundTrips)
{
    for (TqmDataLossAction action : {dlaFail, dlaNull, dlaBestFit})
        for (bool applyDefault : {false, true})
        {
            // The accented letter makes sure that names beyond ASCII survive the stream.
            TqmFieldMapperDescriptor written(u"Source \u00E9", u"Target", action);
            written.SetApplyDefault(applyDefault);
            const auto read = ReadBack<TqmFieldMapperDescriptor>(Streamed(written));
            EXPECT_EQ(read->ClassType(), TqmFieldMapperDescriptor::StaticClass());
            EXPECT_EQ(read->SourceName(), u"Source \u00E9");
            EXPECT_EQ(read->TargetName(), u"Target");
            EXPECT_EQ(read->DataLossAction(), action);
            EXPECT_EQ(read->ApplyDefault(), applyDefault);
        }
    EXPECT_FALSE(TqmFieldMapperDescriptor(u"a", u"b", dlaFail).ApplyDefault());
}

// The stream of a description of "A" to "B" with that action name and apply-default flag.
Bytes StoredDescription(const char16_t* aAction, bool aApplyDefault)
{
    // Written by hand in stream order: class name, source name, target name, action by name, body
    // version, flag. Streams stored earlier depend on this order.
    return Encode(
        [&](TqmWriter& w)
        {
            w.WriteIdent(u"TqmFieldMapperDescriptor");
            w.WriteString(u"A");
            w.WriteString(u"B");
            w.WriteString(aAction);
            // The body version. DamagedStreamsAreRefused shows that 2 is refused.
            w.WriteInteger(1);
            w.WriteBoolean(aApplyDefault);
        });
}

TEST(qmsdFieldMapperRegistry, DescriptorStreamFormat)
{
    TqmFieldMapperDescriptor written(u"A", u"B", dlaBestFit);
    written.SetApplyDefault(true);
    // Compares the bytes, because a round trip would still succeed if writer and reader changed in
    // the same way.
    EXPECT_EQ(Streamed(written), StoredDescription(u"dlaBestFit", true));
}

TEST(qmsdFieldMapperRegistry, RegisteredSubclassesAreReadByName)
{
    // The reader finds the class by the name in the stream, so it must be registered before the
    // reading below.
    TqmBaseRegisterableDescriptor::RegisterDescriptor(TTestFieldMapperDescriptor::StaticClass());
    TTestFieldMapperDescriptor written(u"A", u"B", dlaNull);
    written.Note = u"own body";
    const auto read = ReadBack<TqmFieldMapperDescriptor>(Streamed(written));
    // An assertion, because the cast in the next line is valid only if the subclass was really
    // created.
    ASSERT_EQ(read->ClassType(), TTestFieldMapperDescriptor::StaticClass());
    EXPECT_EQ(static_cast<TTestFieldMapperDescriptor*>(read.get())->Note, u"own body");
    EXPECT_EQ(read->DataLossAction(), dlaNull);
    // Takes the test class out again, so later tests see the registered descriptors they would see
    // without this one.
    TqmBaseRegisterableDescriptor::UnregisterDescriptor(TTestFieldMapperDescriptor::StaticClass());
}

// A stored action name none of the three is taken as an action outside them, which no mapper takes for
// best fit; it is written back as a name that reads the same way.
TEST(qmsdFieldMapperRegistry, AnUnknownActionNameIsAcceptedAsNoBestFit)
{
    const auto read = ReadBack<TqmFieldMapperDescriptor>(StoredDescription(u"dlaIgnore", true));
    for (TqmDataLossAction known : {dlaFail, dlaNull, dlaBestFit})
        EXPECT_NE(read->DataLossAction(), known);
    EXPECT_FALSE(qmIsBestFit(read.get()));
    EXPECT_TRUE(read->ApplyDefault());
    // The value outside the three has to be written under some name, and reading that name must
    // give the same value again, or the action would change with every save.
    const auto again = ReadBack<TqmFieldMapperDescriptor>(Streamed(*read));
    EXPECT_EQ(again->DataLossAction(), read->DataLossAction());
    // The names on both sides of the round trip still match, so the odd action has not put the
    // reader out of step.
    EXPECT_EQ(again->TargetName(), u"B");
}

// One damaged stream and the error expected from it. A Code of 0 means that any exception will do,
// and then MessagePart is not looked at.
struct StreamFault
{
    const char* Name;
    std::function<void(TqmWriter&)> Write;
    uint32_t Code;
    std::u16string MessagePart;
};

TEST(qmsdFieldMapperRegistry, DamagedStreamsAreRefused)
{
    // Writes the part ahead of the body. The faults capture this lambda by reference, so it must
    // live as long as their table.
    auto header = [](TqmWriter& w, const char16_t* aClass, const char16_t* aAction)
    {
        w.WriteIdent(aClass);
        w.WriteString(u"A");
        w.WriteString(u"B");
        w.WriteString(aAction);
    };
    // Each entry is wrong in one place and otherwise well formed, so the error can be traced to
    // that place: the version, the class name, or the missing flag that the reader runs out of
    // data for.
    const StreamFault faults[] = {
        {"body version 2",
         [&](TqmWriter& w)
         { header(w, u"TqmFieldMapperDescriptor", u"dlaFail"), w.WriteInteger(2), w.WriteBoolean(false); },
         15498, u"Incompatible stream"},
        {"unknown class",
         [&](TqmWriter& w)
         { header(w, u"TqmNoSuchDescriptor", u"dlaFail"), w.WriteInteger(1), w.WriteBoolean(false); },
         15499, u"FieldMapperDescriptor class is not supported: TqmNoSuchDescriptor"},
        {"body cut short",
         [&](TqmWriter& w) { header(w, u"TqmFieldMapperDescriptor", u"dlaFail"), w.WriteInteger(1); }, 0,
         u""},
    };
    for (const StreamFault& fault : faults)
    {
        SCOPED_TRACE(fault.Name);
        std::u16string message;
        uint32_t code = 0;
        bool raised = false;
        // Handlers are tried in order. An EqmBaseException gives its code and message for the
        // checks below; another Exception, as a stream that ends early may raise, just counts as
        // raised.
        try
        {
            ReadBack<TqmFieldMapperDescriptor>(Encode(fault.Write));
        }
        catch (const EqmBaseException& e)
        {
            raised = true;
            code = e.ErrorCode();
            message = e.Message();
        }
        catch (const Exception&)
        {
            raised = true;
        }
        EXPECT_TRUE(raised);
        if (fault.Code == 0) continue;
        EXPECT_EQ(code, fault.Code);
        EXPECT_NE(message.find(fault.MessagePart), std::u16string::npos) << Utf16ToUtf8(message);
    }
}

} // namespace
