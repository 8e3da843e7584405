/*
 * Checks how a record compression engine is chosen from a compression descriptor, and that a
 * record survives packing and unpacking. The fixture builds a table whose descriptor names the
 * engine "Compressor" with compress type 3; tests then change the name or register a compressor
 * for that type. Registration is not held by the fixture, so it has to be undone after each test.
 */
#include "storage/qmsrRecordCompressionEngineBase.h"

#include "RecordTestSupport.h"

#include "storage/qmllBaseCompressor.h"
#include "storage/qmseRecordCompressionEngineCompressor.h"
#include "platform/WideStrings.h"

#include <memory>
#include <vector>

namespace qm
{
namespace
{

using EnginePtr = std::unique_ptr<TqmBaseRecordCompressionEngine>;

using test::ZeroRunCompressor;

class RecordCompressionTest : public test::RecordTableFixture
{
  protected:
    void SetUp() override
    {
        RecordTableFixture::SetUp();
        MakeFields({{u"Name", qmtShortString, 30}, {u"Count", qmtInt32, 0}}, u"Variable", u"Compressor");
        Compression()->SetCompressType(3);
    }
    void TearDown() override
    {
        // A null compressor takes the registration back. Left in place, it would make the test
        // that expects type 3 to be unknown depend on the order of the tests.
        qmRegisterCompressor(3, nullptr, u"");
        RecordTableFixture::TearDown();
    }
};

TEST_F(RecordCompressionTest, NullEngineNeverCompresses)
{
    EnginePtr engine(TqmBaseRecordCompressionEngine::CreateEngine(nullptr, qmEngineVersion));
    ASSERT_TRUE(dynamic_cast<TqmNullRecordCompressionEngine*>(engine.get()));
    EXPECT_EQ(engine->ID(), 0);
    // The 0xAB filling makes any write to the output visible: a result of 0 must leave the buffer
    // untouched, including the four bytes beyond the record length.
    std::vector<uint8_t> record = NewRecord(), out(RecordLength() + 4, 0xAB);
    EXPECT_EQ(engine->CompressRecord(record.data(), out.data()), 0);
    EXPECT_EQ(out, std::vector<uint8_t>(RecordLength() + 4, 0xAB));
    std::u16string message =
        test::ExpectCode(12289, [&] { engine->DecompressRecord(out.data(), 4, record.data()); });
    EXPECT_TRUE(
        test::Contains(message, u"DecompressRecord is not supported by TqmNullRecordCompressionEngine"));
}

TEST_F(RecordCompressionTest, UnknownEngineNamesAreRefusedWhenCheckedAndWhenMade)
{
    // Setting an unknown name raises nothing here; the refusal comes from creating the engine or
    // from either check, with code 15503 each time.
    Compression()->SetRecordCompressionEngine(u"Zip");
    std::u16string message = test::ExpectCode(
        15503, [&] { TqmBaseRecordCompressionEngine::CreateEngine(Compression(), qmEngineVersion); });
    EXPECT_TRUE(test::Contains(message, u"Unknown RecordCompression engine: \"Zip\""));
    test::ExpectCode(15503,
                     [&] { TqmBaseRecordCompressionEngine::CheckValidBaseFromDescriptor(Compression()); });
    message =
        test::ExpectCode(15503, [&] { TqmBaseRecordCompressionEngine::CheckValidDictionary(fDict.get()); });
    EXPECT_TRUE(test::Contains(message, u"Unknown RecordCompression engine: \"Zip\""))
        << Utf16ToUtf8(message);
    Compression()->SetRecordCompressionEngine(u"smart");
    EnginePtr engine(TqmBaseRecordCompressionEngine::CreateEngine(Compression(), qmEngineVersion));
    EXPECT_EQ(engine->ID(), Compression()->ID());
}

TEST_F(RecordCompressionTest, CompressorWithoutACompressorForItsTypeIsRefused)
{
    std::u16string message = test::ExpectCode(
        10004, [&] { TqmBaseRecordCompressionEngine::CheckValidBaseFromDescriptor(Compression()); });
    EXPECT_TRUE(test::Contains(message, u"Unknown CompressType \"3\"")) << Utf16ToUtf8(message);
    try
    {
        // Creation reports the same text as the check but with error code 0 instead of 10004, so
        // the exception is caught by its type.
        TqmBaseRecordCompressionEngine::CreateEngine(Compression(), qmEngineVersion);
        ADD_FAILURE() << "made";
    }
    catch (const EqmCompressorRecordCompressionEngineException& e)
    {
        EXPECT_EQ(e.ErrorCode(), 0u);
        EXPECT_TRUE(test::Contains(e.Message(), u"Unknown CompressType \"3\"")) << e.what();
    }
}

TEST_F(RecordCompressionTest, RegisteredCompressorCarriesTheRecords)
{
    // Static because the registry is given a pointer, and TearDown unregisters it only after the
    // test body has ended.
    static const ZeroRunCompressor compressor;
    qmRegisterCompressor(3, &compressor, u"ZeroRun");
    TqmBaseRecordCompressionEngine::CheckValidBaseFromDescriptor(Compression());
    EnginePtr engine(TqmBaseRecordCompressionEngine::CreateEngine(Compression(), qmEngineVersion));
    std::vector<uint8_t> record = NewRecord();
    SetText(record, 0, "zeros follow");
    std::vector<uint8_t> packed(RecordLength() + 4);
    // The returned length cuts the buffer down to the packed bytes, and that exact size is what
    // DecompressRecord needs later.
    packed.resize(engine->CompressRecord(record.data(), packed.data()));
    EXPECT_GT(packed.size(), 0u);
    EXPECT_LT(packed.size(), RecordLength());
    std::vector<uint8_t> back(RecordLength());
    engine->DecompressRecord(packed.data(), uint16_t(packed.size()), back.data());
    EXPECT_EQ(back, record);
}

} // namespace
} // namespace qm
