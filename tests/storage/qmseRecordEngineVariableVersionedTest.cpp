/*
 * Checks the engine whose records carry a layout version, so that fields can be appended without
 * rewriting what is stored. The version is the byte after the flags and equals the number of
 * fields added since the original layout. Tests write records, append fields, reopen the engine
 * and compare the widened images with the old values. This needs a registered compressor before
 * the descriptor is checked, and the original field count set before fields are appended. The
 * remaining tests cover the longer forward segment and the fields, versions and descriptors that
 * must be refused.
 */
#include "storage/qmseRecordEngineVariableVersioned.h"

#include "RecordTestSupport.h"

#include "platform/WideStrings.h"
#include "storage/qmsrRecordCompressionEngineBase.h"

#include <vector>

namespace qm
{
namespace
{

// The number the test compressor is registered under. The error texts expected in the last test
// spell it out, so both change together.
constexpr uint8_t cCompressType = 5;

// Registers a compressor for the length of each test and provides the two steps of the version
// tests: building a table and appending fields to it.
class VariableVersionedTest : public test::RecordEngineFixture
{
  protected:
    void SetUp() override
    {
        RecordEngineFixture::SetUp();
        qmRegisterCompressor(cCompressType, &fCompressor, u"ZeroRun");
    }
    void TearDown() override
    {
        // The engine is closed first, while its compressor is still registered. The registration
        // is then removed because it points to a member of this fixture, which is about to be
        // destroyed.
        RecordEngineFixture::TearDown();
        qmRegisterCompressor(cCompressType, nullptr, u"");
    }

    void MakeTable(const std::vector<test::FieldSpec>& aFields)
    {
        MakeFields(aFields, u"VariableVersioned", u"Compressor");
        Compression()->SetCompressType(cCompressType);
        // This marks the present fields as version 0. Fields appended later count from here: 2
        // original fields and 4 in all give version 2.
        Fields()->SetOriginalFieldCount(Fields()->FieldCount());
        TqmBaseSubEngine::CheckValidAll(fDict.get());
        MakeEngine();
    }
    // Fields appended without restructuring, and the engine opened on the new layout.
    void AppendFields(const std::vector<test::FieldSpec>& aFields)
    {
        for (const test::FieldSpec& field : aFields)
        {
            TqmFieldDescriptor* added =
                Fields()->AddField(field.Name, u"", field.Type, field.Units, 0, false);
            // The question is put to the engine still running on the old layout, although the
            // field is already in the descriptor. Only reopening makes the engine work with the
            // new layout.
            EXPECT_TRUE(fEngine->CanAddField(added));
        }
        Reopen();
    }
    // Rising values, so with the starts used here there is no zero byte for the compressor to
    // shorten.
    std::vector<uint8_t> Bytes(size_t aCount, uint8_t aFirst)
    {
        std::vector<uint8_t> bytes(aCount);
        for (size_t i = 0; i < aCount; ++i)
            bytes[i] = uint8_t(aFirst + i);
        return bytes;
    }

    test::ZeroRunCompressor fCompressor;
};

TEST_F(VariableVersionedTest, RecordsOfAnOlderLayoutReadWithTheAddedFieldsNull)
{
    // No filler between the fields and the null word: an image of non-zero bytes does not compress.
    MakeTable({{u"Id", qmtInt32, 0}, {u"Name", qmtShortString, 23}});
    std::vector<uint8_t> compressed = NewRecord(), raw = NewRecord();
    SetValue<int32_t>(compressed, 0, 7);
    SetText(compressed, 1, "seven");
    // Nothing to gain: stored raw.
    Set(raw, 0, Bytes(4, 1).data());
    // A short string of 23 characters takes 24 bytes, the first being its length. Setting that to
    // 23 makes the text fill the field, so no unused bytes are left at its end.
    std::vector<uint8_t> name = Bytes(24, 11);
    name[0] = 23;
    Set(raw, 1, name.data());
    int64_t compressedRef, rawRef;
    {
        test::TestTransaction trans(fBm);
        compressedRef = Add(&trans, compressed);
        rawRef = Add(&trans, raw);
        trans.Commit();
    }
    // No flags means compressed. The second record would gain nothing, so its image is kept as it
    // is; both must widen correctly, as they take different paths when read.
    EXPECT_EQ(Segment(nullptr, compressedRef)[0], 0);
    EXPECT_EQ(Segment(nullptr, rawRef)[0], rsfRaw);
    EXPECT_EQ(Segment(nullptr, rawRef)[1], 0) << "version 0";

    // The old fields as the old layout holds them.
    auto values = [&](const std::vector<uint8_t>& aRecord)
    {
        std::vector<std::pair<bool, std::vector<uint8_t>>> v;
        for (int32_t field = 0; field < 2; ++field)
        {
            bool isNull = false;
            // The buffer is larger than either field and starts as zeros, so whole buffers can be
            // compared whatever the length of the value.
            std::vector<uint8_t> value(64);
            Fields()->GetRecordField(field, aRecord.data(), isNull, value.data());
            v.emplace_back(isNull, value);
        }
        return v;
    };
    // The values are taken before the fields are added because Fields() describes the current
    // layout. Afterwards it would look for the null bits of these old images in the wrong place.
    const auto compressedValues = values(compressed), rawValues = values(raw);
    AppendFields({{u"Added", qmtInt64, 0}, {u"Note", qmtNullString, 30}});
    ASSERT_EQ(static_cast<TqmVariableVersionedRecordEngine&>(*fEngine).CurrentVersion(), 2);
    for (auto [ref, old] : {std::pair{compressedRef, compressedValues}, std::pair{rawRef, rawValues}})
    {
        std::vector<uint8_t> record = Read(nullptr, ref);
        ASSERT_EQ(record.size(), RecordLength());
        EXPECT_EQ(values(record), old);
        // An added field must be null and its bytes zero as well; leftovers in the buffer would
        // make equal records compare as different.
        for (int32_t field = 2; field < 4; ++field)
        {
            EXPECT_TRUE(Fields()->IsRecordFieldNull(field, record.data()));
            const TqmFieldDescriptor* f = Fields()->FieldDescriptor(field);
            EXPECT_EQ(std::vector<uint8_t>(record.begin() + f->Offset(),
                                           record.begin() + f->Offset() + f->Length()),
                      std::vector<uint8_t>(size_t(f->Length()), 0));
        }
    }

    // New records carry the new version; an old one rewritten takes it too.
    std::vector<uint8_t> fresh = NewRecord();
    SetValue<int64_t>(fresh, 2, 1234567);
    test::TestTransaction trans(fBm);
    int64_t freshRef = Add(&trans, fresh);
    EXPECT_EQ(Segment(&trans, freshRef)[1], 2);
    EXPECT_EQ(Read(&trans, freshRef), fresh);
    // The record is read in its widened form and written back unchanged. That alone moves it from
    // version 0 to 2, so old records change layout one at a time as they are updated.
    std::vector<uint8_t> widened = Read(&trans, compressedRef);
    fEngine->UpdateRecord(&trans, compressedRef, widened.data(), nullptr);
    EXPECT_EQ(Segment(&trans, compressedRef)[1], 2);
    EXPECT_EQ(Read(&trans, compressedRef), widened);
    trans.Commit();
}

// 32 one-byte fields fill bytes 0 to 31, with their null word at 32, so an image has 36 bytes.
// Field 33 takes byte 32, filler follows up to 36, and two null words end the image at 44. The old
// word must therefore move from 32 to 36.
TEST_F(VariableVersionedTest, NullWordsMoveWhenAnAddedFieldStartsANewWord)
{
    std::vector<test::FieldSpec> fields;
    // The field specifications are given pointers into these strings, so the strings must outlive
    // them. Names run from FAa to FAz and on from FBa; the 33rd is FBg.
    static const std::vector<std::u16string> names = []
    {
        std::vector<std::u16string> n;
        for (int i = 0; i < 33; ++i)
            n.push_back(u"F" + std::u16string(1, char16_t(u'A' + i / 26)) + char16_t(u'a' + i % 26));
        return n;
    }();
    for (int i = 0; i < 32; ++i)
        fields.push_back({names[size_t(i)].c_str(), qmtByte, 0});
    MakeTable(fields);
    ASSERT_EQ(RecordLength(), 36u);
    std::vector<uint8_t> record = NewRecord();
    // Every third field gets a value, so the null word has a pattern of its own and a shifted or
    // swapped word would show up in the checks below.
    for (int32_t i = 0; i < 32; i += 3)
        SetValue<uint8_t>(record, i, uint8_t(100 + i));
    int64_t ref;
    {
        test::TestTransaction trans(fBm);
        ref = Add(&trans, record);
        trans.Commit();
    }
    AppendFields({{names[32].c_str(), qmtByte, 0}});
    ASSERT_EQ(RecordLength(), 44u);
    std::vector<uint8_t> widened = Read(nullptr, ref);
    EXPECT_EQ(qmGetCardinal(widened.data(), 36), qmGetCardinal(record.data(), 32))
        << "the old null word moved";
    // Where the old image had its null word, the new field and its filler now lie. These bytes
    // must be cleared, or old null bits would appear as the field's value.
    EXPECT_EQ(std::vector<uint8_t>(widened.begin() + 32, widened.begin() + 36), std::vector<uint8_t>(4, 0));
    EXPECT_TRUE(Fields()->IsRecordFieldNull(32, widened.data()));
    for (int32_t i = 0; i < 32; ++i)
        EXPECT_EQ(Fields()->IsRecordFieldNull(i, widened.data()), i % 3 != 0) << i;
    EXPECT_EQ(std::vector<uint8_t>(widened.begin(), widened.begin() + 32),
              std::vector<uint8_t>(record.begin(), record.begin() + 32));
}

// With a version byte after the flags, a forward takes 2 + 8 = 10 bytes. Reading the first two as
// one word also shows that the version byte of a forward is 0.
TEST_F(VariableVersionedTest, GrownRecordForwardsThroughATenByteSegment)
{
    MakeTable({{u"Id", qmtInt32, 0}, {u"Text", qmtNullString, 1900}});
    std::vector<int64_t> refs;
    test::TestTransaction trans(fBm);
    for (int32_t i = 0; i < 12; ++i)
    {
        std::vector<uint8_t> record = NewRecord();
        SetValue<int32_t>(record, 0, i);
        SetText(record, 1, std::string(300, char('a' + i)));
        refs.push_back(Add(&trans, record));
    }
    std::vector<uint8_t> big = NewRecord();
    SetValue<int32_t>(big, 0, 99);
    // 1899 characters and the terminating zero fill the field of 1900. The text itself has no zero
    // bytes, so the record stays large after compression and has to leave its block.
    std::string text(1899, 'q');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = char('A' + i % 23);
    SetText(big, 1, text);
    fEngine->UpdateRecord(&trans, refs[1], big.data(), nullptr);
    std::vector<uint8_t> forward = Segment(&trans, refs[1]);
    ASSERT_EQ(forward.size(), 10u);
    EXPECT_EQ(qmGetWord(forward.data(), 0), rsfReference);
    EXPECT_EQ(Read(&trans, refs[1]), big);
    EXPECT_EQ(Scan(&trans, false), refs);
    trans.Commit();
}

// Old records return an added field as null, which a required field could not accept. For the
// validated field, EnsureValidations alone, with no rule set, is enough for the refusal.
TEST_F(VariableVersionedTest, OnlyOptionalPlainFieldsCanBeAdded)
{
    MakeTable({{u"Id", qmtInt32, 0}});
    EXPECT_FALSE(fEngine->CanAddField(nullptr));
    TqmFieldDescriptor* required = Fields()->AddField(u"Req", u"", qmtInt32, 0, 0, true);
    EXPECT_FALSE(fEngine->CanAddField(required));
    TqmFieldDescriptor* validated = Fields()->AddField(u"Val", u"", qmtInt32, 0, 0, false);
    validated->EnsureValidations();
    EXPECT_FALSE(fEngine->CanAddField(validated));
    EXPECT_TRUE(fEngine->CanAddField(Fields()->AddField(u"Plain", u"", qmtInt32, 0, 0, false)));
    std::u16string message = test::ExpectCode(
        12289, [&] { fEngine->ReplaceAllRecords(nullptr, [](PqmByteArray) { return 8706u; }); });
    EXPECT_TRUE(
        test::Contains(message, u"ReplaceAllRecords is not supported by TqmVariableVersionedRecordEngine"));
}

// The table has no added fields, so its current version is 0 and a stored 3 refers to fields it
// doesn't know. Such a record must fail on reading, as its image can't be interpreted.
TEST_F(VariableVersionedTest, RecordOfALaterLayoutIsDamage)
{
    MakeTable({{u"Id", qmtInt32, 0}});
    std::vector<uint8_t> record = NewRecord();
    SetValue<int32_t>(record, 0, 1);
    int64_t ref;
    {
        test::TestTransaction trans(fBm);
        ref = Add(&trans, record);
        trans.Commit();
    }
    Damage(ref, [](uint8_t* aBytes, uint16_t) { aBytes[1] = 3; });
    test::ExpectCode(qmDamagedRecordErrorCode, [&] { Read(nullptr, ref); });
}

// Without a compressor the table could pass its check yet never be built nor opened: it is refused at
// the check, with the reason.
TEST_F(VariableVersionedTest, DescriptorsAreCheckedBeforeATableIsBuilt)
{
    MakeFields({{u"Id", qmtInt32, 0}}, u"VariableVersioned", u"Compressor");
    Compression()->SetCompressType(cCompressType);
    // The same descriptor passes while the compressor is registered and fails once it is gone, so
    // the refusal depends on the registration and not on the descriptor's own content.
    TqmBaseSubEngine::CheckValidAll(fDict.get());
    qmRegisterCompressor(cCompressType, nullptr, u"");
    std::u16string message = test::ExpectCode(10004, [&] { TqmBaseSubEngine::CheckValidAll(fDict.get()); });
    EXPECT_TRUE(test::Contains(message, u"Unknown CompressType \"5\": no compressor is registered for it"))
        << Utf16ToUtf8(message);
    // Creating the engine without a preceding check must fail for the same reason. Here the
    // message is compared and the code is left open, so the exception is caught directly.
    try
    {
        test::TestTransaction trans(fBm);
        TqmBaseRecordEngine::CreateEngine(fDict.get(), fFiles, &trans);
        ADD_FAILURE() << "made";
    }
    catch (const EqmBaseException& e)
    {
        EXPECT_TRUE(test::Contains(e.Message(), u"Unknown CompressType \"5\"")) << e.what();
    }

    // The remaining steps each take more of the descriptor away, so their order matters. The
    // compressor is still unregistered, yet the first error names the compression engine: that is
    // checked before its type number.
    Compression()->SetRecordCompressionEngine(u"Smart");
    message =
        test::ExpectCode(10004, [&] { TqmVariableVersionedRecordEngine::ValidateDescriptor(fDict.get()); });
    EXPECT_TRUE(test::Contains(message, u"Only \"Compressor\" RecordCompressionEngine is supported"));
    fRecord->RemoveRecordCompressionDescriptor();
    message =
        test::ExpectCode(10004, [&] { TqmVariableVersionedRecordEngine::ValidateDescriptor(fDict.get()); });
    EXPECT_TRUE(test::Contains(message, u"A RecordCompressionDescriptor is required"));
    fDict->AddRecordDescriptor()->SetRecordEngine(u"VariableVersioned");
    message =
        test::ExpectCode(10004, [&] { TqmVariableVersionedRecordEngine::ValidateDescriptor(fDict.get()); });
    EXPECT_TRUE(test::Contains(message, u"Record descriptor must be a TqmHeapRecordDescriptor"));
}

} // namespace
} // namespace qm
