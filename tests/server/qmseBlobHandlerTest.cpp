/*
 * Checks the handler that stands in where blobs are not supported. Its blob operations answer
 * 12289 and leave a text naming the handler for the next exception with that code, while out
 * values are cleared and the hooks around record changes succeed. No call needs a real cursor:
 * null is passed throughout.
 */
#include "server/qmseBlobHandler.h"

#include "foundation/qmllException.h"
#include "platform/Stream.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qm
{
namespace
{

// Lets unique_ptr release the handler through qmFree, the counterpart of qmNew, instead of a plain
// delete.
struct FreeObject
{
    void operator()(TqmObject* aObject) const { qmFree(aObject); }
};
using NullHandler = std::unique_ptr<TqmNullBlobHandler, FreeObject>;

// Reads as if at its end and drops what is written while reporting it as taken. BlobRead needs a
// stream to be called at all.
class EmptyStream : public TStream
{
  public:
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void*, int64_t aCount) override { return aCount; }
    int64_t Seek(int64_t, int) override { return 0; }
};

TEST(NullBlobHandlerTest, BlobOperationsAreRefusedWithTheirMessage)
{
    NullHandler handler(qmNew<TqmNullBlobHandler>(nullptr));
    EmptyStream stream;
    int64_t blobNr = 5;
    uint32_t length = 5;
    bool flag = true;
    const uint8_t data[4] = {1, 2, 3, 4};
    // The lambdas capture by reference, so they see the values reset in the loop and write their
    // out values back to the same variables.
    const std::vector<std::pair<const char*, std::function<uint32_t()>>> operations{
        {"BlobCreate", [&] { return handler->BlobCreate(nullptr, 1, blobNr); }},
        {"BlobCreateFile", [&] { return handler->BlobCreateFile(nullptr, 1, u"a.bin", blobNr); }},
        {"BlobCreateLink", [&] { return handler->BlobCreateLink(nullptr, 1, u"other", 3, blobNr); }},
        {"BlobDelete", [&] { return handler->BlobDelete(nullptr, 1, 3); }},
        {"BlobFree", [&] { return handler->BlobFree(nullptr, 1, 3, flag); }},
        {"BlobTruncate", [&] { return handler->BlobTruncate(nullptr, 1, 3, 0); }},
        {"BlobWrite", [&] { return handler->BlobWrite(nullptr, 1, 3, 0, 4, data); }},
        {"BlobGetLength", [&] { return handler->BlobGetLength(nullptr, 1, false, 3, length); }},
        {"BlobRead", [&] { return handler->BlobRead(nullptr, 1, true, 3, 0, 4, stream); }},
        {"BlobModified", [&] { return handler->BlobModified(nullptr, 1, 3, flag); }},
    };
    for (const auto& [name, call] : operations)
    {
        // Reset for each operation, because an earlier one may have cleared them.
        blobNr = 5;
        length = 5;
        EXPECT_EQ(call(), 12289u) << name;
        // The exception raised for the code carries the handler's text.
        EqmBaseException e(12289);
        EXPECT_EQ(e.Message(), u"QumraDB: Operation not supported by TqmNullBlobHandler [$3001/12289]")
            << name;
        // The message was for that one exception.
        EXPECT_EQ(EqmBaseException(12289).Message(), u"QumraDB: Capability not supported. [$3001/12289]")
            << name;
    }
    // Holds because BlobModified comes last and does not touch the number after the loop set it to
    // 5.
    EXPECT_EQ(blobNr, 5);
}

TEST(NullBlobHandlerTest, OutValuesAreClearedAndRecordHooksSucceed)
{
    NullHandler handler(qmNew<TqmNullBlobHandler>(nullptr));
    // The start values differ from the cleared ones, so a handler that left them alone would be
    // noticed. The result codes are covered by the test above.
    int64_t blobNr = 9;
    uint32_t length = 9;
    bool changed = true;
    handler->BlobCreate(nullptr, 0, blobNr);
    EXPECT_EQ(blobNr, 0);
    handler->BlobGetLength(nullptr, 0, false, 1, length);
    EXPECT_EQ(length, 0u);
    handler->BlobModified(nullptr, 0, 1, changed);
    EXPECT_FALSE(changed);

    std::u16string table = u"left over";
    int64_t sourceNr = 42;
    EXPECT_FALSE(handler->BlobIsLink(nullptr, 0, 1, table, sourceNr));
    EXPECT_EQ(table, u"");
    EXPECT_EQ(sourceNr, 0);

    uint8_t record[8] = {};
    // Unlike the blob calls, the hooks answer 0, so a caller that stops on an error code can go on
    // with its record.
    EXPECT_EQ(handler->AfterDelete(nullptr, record), 0u);
    EXPECT_EQ(handler->BeforeInsert(nullptr, record), 0u);
    EXPECT_EQ(handler->BeforeModify(nullptr, record), 0u);
    EXPECT_EQ(handler->AfterModify(nullptr, record, record), 0u);
    EXPECT_FALSE(handler->NeedNested());
    EXPECT_TRUE(handler->ClassType()->InheritsFrom(TqmExtendableServerObject::StaticClass()));
}

} // namespace
} // namespace qm
