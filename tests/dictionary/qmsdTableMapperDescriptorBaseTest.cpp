/*
 * Checks how a tree of table mappers and their record mappers is built, duplicated, streamed and
 * refused when its bytes are malformed. Encode turns writer calls into bytes and Decode runs
 * reader calls over bytes, so a test can compare a mapper's output with a sequence written by hand
 * or feed it a broken one. ExpectSameTree compares two trees after a copy or a round trip, and
 * ErrorOf turns a raised exception into a value. The fixture registers the two test classes before
 * a test streams them, because classes are looked up by the name found in the stream.
 */
#include "dictionary/qmsdTableMapperDescriptorBase.h"

#include "dictionary/qmsdDictionaryItem.h"
#include "platform/Exceptions.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qm
{
namespace
{

// A record mapper that appends a value of its own after the base body.
class TTestRecordMapper : public TqmBaseRecordMapperDescriptor
{
    QM_CLASS(TTestRecordMapper)

  public:
    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override
    {
        // The base body goes first because it starts with the version number. LoadFromReader must
        // read in the same order, or Value would be taken from the version's place.
        TqmBaseRecordMapperDescriptor::SaveToWriter(aWriter, aClientVersion);
        aWriter.WriteInteger(Value);
    }
    void LoadFromReader(TqmReader& aReader) override
    {
        TqmBaseRecordMapperDescriptor::LoadFromReader(aReader);
        Value = aReader.ReadInteger();
    }
    int32_t Value = 0;
};

QM_RECORD_MAPPER_DESCRIPTOR_CLASS_INFO(TTestRecordMapper, TqmBaseRecordMapperDescriptor)

// A table mapper class of its own, to see that children keep their class through a stream.
class TTestTableMapper : public TqmBaseTableMapperDescriptor
{
    // Adds no data, so in a stream it differs from the base class only by the class name in front
    // of the body.
    QM_CLASS(TTestTableMapper)
};

QM_TABLE_MAPPER_DESCRIPTOR_CLASS_INFO(TTestTableMapper, TqmBaseTableMapperDescriptor)

struct Free
{
    // Pairs with qmNew. Only roots and copies are held this way; tables and record mappers added
    // to a parent are used through plain pointers and go with the parent.
    template <class T> void operator()(T* p) const { qmFree(p); }
};
using TableMapper = std::unique_ptr<TqmBaseTableMapperDescriptor, Free>;
using RecordMapper = std::unique_ptr<TqmBaseRecordMapperDescriptor, Free>;

using Bytes = std::vector<uint8_t>;

// Runs aWrite on a fresh memory stream and returns everything it wrote.
Bytes Encode(const std::function<void(TqmWriter&)>& aWrite)
{
    TqmMemoryStream stream;
    {
        TqmWriter writer(stream);
        aWrite(writer);
        // Buffered output has to reach the stream before its memory and size are read below.
        writer.FlushBuffer();
    }
    const auto* p = static_cast<const uint8_t*>(stream.Memory());
    return Bytes(p, p + stream.Size());
}

// Runs aRead over a stream holding aBytes and hands its result on. Whether the caller owns that
// result depends on aRead, and bytes left unread go unnoticed.
template <class T> T* Decode(const Bytes& aBytes, const std::function<T*(TqmReader&)>& aRead)
{
    Bytes copy = aBytes;
    TqmMemoryStream stream;
    stream.WriteBuffer(copy.data(), int64_t(copy.size()));
    // Writing leaves the position at the end, so without this the reader would start where there
    // is nothing to read.
    stream.SetPosition(0);
    TqmReader reader(stream);
    return aRead(reader);
}

TqmBaseTableMapperDescriptor* ReadTable(const Bytes& aBytes)
{
    return Decode<TqmBaseTableMapperDescriptor>(
        aBytes, [](TqmReader& r) { return TqmBaseTableMapperDescriptor::CreateFromReader(r); });
}

struct ErrorInfo
{
    // Stays 0 when the call raised nothing, so comparing it with a real code also fails if no
    // error came.
    uint32_t Code = 0;
    std::u16string Message;
};

// Catches EqmBaseException and what derives from it; other exceptions pass through to the test.
ErrorInfo ErrorOf(const std::function<void()>& aCall)
{
    try
    {
        aCall();
    }
    catch (const EqmBaseException& e)
    {
        return {e.ErrorCode(), e.Message()};
    }
    return {};
}

class qmsdTableMapperDescriptorBase : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The base start comes before the test classes are registered, and TearDown undoes the
        // steps in reverse order.
        qmStartTableMapperDescriptorBase();
        TqmBaseRegisterableDescriptor::RegisterDescriptor(TTestRecordMapper::StaticClass());
        TqmBaseRegisterableDescriptor::RegisterDescriptor(TTestTableMapper::StaticClass());
    }
    void TearDown() override
    {
        TqmBaseRegisterableDescriptor::UnregisterDescriptor(TTestTableMapper::StaticClass());
        TqmBaseRegisterableDescriptor::UnregisterDescriptor(TTestRecordMapper::StaticClass());
        qmStopTableMapperDescriptorBase();
    }
};

// The names, record mappers and children of two trees, recursively, parents included.
void ExpectSameTree(const TqmBaseTableMapperDescriptor& a, const TqmBaseTableMapperDescriptor& b,
                    const TqmBaseTableMapperDescriptor* aParentOfB)
{
    EXPECT_EQ(a.ClassType(), b.ClassType());
    EXPECT_EQ(a.Name(), b.Name());
    EXPECT_EQ(a.MapTo(), b.MapTo());
    // Each level passes its own node down as the expected parent, so a copied child that still
    // points into the source tree is caught. Roots are compared with nullptr.
    EXPECT_EQ(b.Parent(), aParentOfB);
    // An ASSERT leaves just this level of the recursion, which is enough to keep the code below
    // from using a null record mapper.
    ASSERT_EQ(a.RecordMapper() == nullptr, b.RecordMapper() == nullptr);
    if (a.RecordMapper())
    {
        // A copy must hold a record mapper object of its own; sharing one would free it twice when
        // both trees go.
        EXPECT_NE(a.RecordMapper(), b.RecordMapper());
        EXPECT_EQ(a.RecordMapper()->ClassType(), b.RecordMapper()->ClassType());
        if (auto* ra = dynamic_cast<TTestRecordMapper*>(a.RecordMapper()))
        {
            EXPECT_EQ(ra->Value, static_cast<TTestRecordMapper*>(b.RecordMapper())->Value);
        }
    }
    // Equal counts are needed before the loop, which takes the index from a and uses it on b as
    // well.
    ASSERT_EQ(a.TableCount(), b.TableCount());
    for (int32_t i = 0; i < a.TableCount(); ++i)
        ExpectSameTree(*a.TableDescriptor(i), *b.TableDescriptor(i), &b);
}

} // namespace

TEST_F(qmsdTableMapperDescriptorBase, NewMapperStreamForm)
{
    TableMapper mapper(qmNew<TqmBaseTableMapperDescriptor>());
    EXPECT_EQ(mapper->Name(), u".");
    EXPECT_EQ(mapper->MapTo(), u".");
    EXPECT_EQ(mapper->Parent(), nullptr);
    const Bytes written = Encode([&](TqmWriter& w) { mapper->WriteToWriter(w, qmClientVersionCopy); });
    // The full form is class name, body version 1, name, map-to name, a flag telling whether a
    // record mapper follows, and the child count. A new mapper has neither mapper nor children,
    // hence false and 0.
    const Bytes expected = Encode(
        [](TqmWriter& w)
        {
            w.WriteIdent(u"TqmBaseTableMapperDescriptor");
            w.WriteInteger(1);
            w.WriteString(u".");
            w.WriteString(u".");
            w.WriteBoolean(false);
            w.WriteInteger(0);
        });
    EXPECT_EQ(written, expected);

    // For a record mapper the base body is just the version, so the 7 of the derived class follows
    // the 1 directly.
    const Bytes record = Encode(
        [](TqmWriter& w)
        {
            RecordMapper r(qmNew<TTestRecordMapper>());
            static_cast<TTestRecordMapper*>(r.get())->Value = 7;
            r->WriteToWriter(w, qmClientVersionCopy);
        });
    EXPECT_EQ(record, Encode(
                          [](TqmWriter& w)
                          {
                              w.WriteIdent(u"TTestRecordMapper");
                              w.WriteInteger(1);
                              w.WriteInteger(7);
                          }));
}

TEST_F(qmsdTableMapperDescriptorBase, TreeRoundTripAndDuplicate)
{
    TableMapper root(qmNew<TqmBaseTableMapperDescriptor>());
    root->SetMapTo(u"Target");
    auto* rootRecords =
        static_cast<TTestRecordMapper*>(root->AddRecordMapper(TTestRecordMapper::StaticClass()));
    rootRecords->Value = 11;
    // Gives the tree three levels, two record mappers with different values and a child of a
    // derived class, so a swap or a lost level shows up in the comparison.
    TqmBaseTableMapperDescriptor* orders = root->AddTable(u"Orders", TTestTableMapper::StaticClass());
    orders->SetMapTo(u"NewOrders");
    static_cast<TTestRecordMapper*>(orders->AddRecordMapper(TTestRecordMapper::StaticClass()))->Value = 22;
    TqmBaseTableMapperDescriptor* lines = orders->AddTable(u"Lines");
    lines->SetMapTo(u"Lines");
    root->AddTable(u"Notes");
    ASSERT_EQ(root->TableCount(), 2);
    EXPECT_EQ(orders->Parent(), root.get());
    EXPECT_EQ(lines->Parent(), orders);

    TableMapper copy(root->Duplicate());
    ExpectSameTree(*root, *copy, nullptr);

    const Bytes written = Encode([&](TqmWriter& w) { root->WriteToWriter(w, qmClientVersionCopy); });
    TableMapper read(ReadTable(written));
    ExpectSameTree(*root, *read, nullptr);
    // Writing the tree that was read must give the same bytes, which also covers stream content
    // that ExpectSameTree does not look at.
    EXPECT_EQ(written, Encode([&](TqmWriter& w) { read->WriteToWriter(w, qmClientVersionCopy); }));

    // Reading into a mapper that already has children replaces them.
    Bytes body = Encode([&](TqmWriter& w) { root->SaveToWriter(w, qmClientVersionCopy); });
    TableMapper target(qmNew<TqmBaseTableMapperDescriptor>());
    target->AddTable(u"Old")->AddTable(u"OldChild");
    target->AddRecordMapper(TTestRecordMapper::StaticClass());
    // The target already exists, so its class is not chosen from the stream as CreateFromReader
    // does. The lambda returns the pointer merely to fit Decode; target keeps ownership.
    Decode<TqmBaseTableMapperDescriptor>(body,
                                         [&](TqmReader& r)
                                         {
                                             target->LoadFromReader(r);
                                             return target.get();
                                         });
    ExpectSameTree(*root, *target, nullptr);

    // A record mapper's own duplicate keeps its class and value.
    RecordMapper recordCopy(rootRecords->Duplicate());
    // The class is asserted first because the static_cast below relies on it.
    ASSERT_EQ(recordCopy->ClassType(), TTestRecordMapper::StaticClass());
    EXPECT_EQ(static_cast<TTestRecordMapper*>(recordCopy.get())->Value, 11);
}

TEST_F(qmsdTableMapperDescriptorBase, ChildrenByNameAndPosition)
{
    TableMapper root(qmNew<TqmBaseTableMapperDescriptor>());
    root->AddTable(u"Orders");
    root->AddTable(u"Items");
    root->AddTable(u"Notes");

    // Names are compared without regard to case, so ORDERS collides with Orders. The message
    // quotes the name as it was passed, and the refused call must leave the count at 3.
    const ErrorInfo dup = ErrorOf([&] { root->AddTable(u"ORDERS"); });
    EXPECT_EQ(dup.Code, 10009u);
    EXPECT_NE(dup.Message.find(u"Duplicated table name: ORDERS"), std::u16string::npos) << "message names it";
    EXPECT_EQ(root->TableCount(), 3);

    EXPECT_EQ(root->GetTableIndexFromName(u"items"), 1);
    // The index lookup reports a missing name as -1, whereas the descriptor lookup below raises
    // error 10024.
    EXPECT_EQ(root->GetTableIndexFromName(u"Missing"), -1);
    EXPECT_EQ(root->GetTableDescriptorFromName(u"NOTES")->Name(), u"Notes");
    EXPECT_EQ(ErrorOf([&] { root->GetTableDescriptorFromName(u"Missing"); }).Code, 10024u);

    // With three children the valid positions are 0 to 2, so -1 and 3 lie just outside on either
    // side.
    root->RemoveTable(-1);
    root->RemoveTable(3);
    root->RemoveTable(u"Missing");
    EXPECT_EQ(root->TableCount(), 3) << "out of range and unknown names do nothing";
    root->RemoveTable(u"items");
    ASSERT_EQ(root->TableCount(), 2);
    EXPECT_EQ(root->TableDescriptor(0)->Name(), u"Orders");
    EXPECT_EQ(root->TableDescriptor(1)->Name(), u"Notes") << "the order is kept";

    root->AddRecordMapper(TTestRecordMapper::StaticClass());
    root->Clear();
    EXPECT_EQ(root->TableCount(), 0);
    EXPECT_EQ(root->RecordMapper(), nullptr);
}

TEST_F(qmsdTableMapperDescriptorBase, MalformedStreamsAreRefused)
{
    // Writes the part shared by the streams below, up to the two names. A case adds the record
    // mapper flag and the child count itself, or stops where the reader should already have
    // failed.
    const auto header = [](TqmWriter& w, std::u16string_view aClass, int32_t aVersion)
    {
        w.WriteIdent(aClass);
        w.WriteInteger(aVersion);
        w.WriteString(u".");
        w.WriteString(u".");
    };
    struct Case
    {
        const char* Name;
        std::function<void(TqmWriter&)> Write;
        uint32_t Code;
        // When null, the case checks the code alone.
        const char16_t* Message;
    };
    const std::vector<Case> cases = {
        {"unknown table mapper class", [](TqmWriter& w) { w.WriteIdent(u"TNoSuchMapper"); }, 15499,
         u"TableMapperDescriptor class is not supported: TNoSuchMapper"},
        {"table mapper body version 2", [&](TqmWriter& w) { header(w, u"TqmBaseTableMapperDescriptor", 2); },
         15498, nullptr},
        {"unknown record mapper class",
         [&](TqmWriter& w)
         {
             header(w, u"TqmBaseTableMapperDescriptor", 1);
             w.WriteBoolean(true);
             w.WriteIdent(u"TNoSuchRecordMapper");
         },
         15499, u"RecordMapperDescriptor class is not supported: TNoSuchRecordMapper"},
        {"record mapper body version 0",
         [&](TqmWriter& w)
         {
             header(w, u"TqmBaseTableMapperDescriptor", 1);
             w.WriteBoolean(true);
             w.WriteIdent(u"TTestRecordMapper");
             w.WriteInteger(0);
         },
         15498, nullptr},
        {"negative child count",
         [&](TqmWriter& w)
         {
             header(w, u"TqmBaseTableMapperDescriptor", 1);
             w.WriteBoolean(false);
             w.WriteInteger(-1);
         },
         15498, nullptr},
        {"second child with a bad version",
         [&](TqmWriter& w)
         {
             // The first child is complete and the second fails on version 5, so the error arises
             // when the parent already holds a child. Both belong to a registered class, which
             // leaves the version as the sole reason.
             header(w, u"TqmBaseTableMapperDescriptor", 1);
             w.WriteBoolean(false);
             w.WriteInteger(2);
             header(w, u"TTestTableMapper", 1);
             w.WriteBoolean(false);
             w.WriteInteger(0);
             header(w, u"TTestTableMapper", 5);
         },
         15498, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Name);
        const Bytes bytes = Encode(c.Write);
        const ErrorInfo error = ErrorOf([&] { TableMapper m(ReadTable(bytes)); });
        EXPECT_EQ(error.Code, c.Code);
        if (c.Message)
        {
            EXPECT_NE(error.Message.find(c.Message), std::u16string::npos);
        }
    }

    // A stream that ends early fails with the reader's own error; nothing is left behind.
    TableMapper root(qmNew<TqmBaseTableMapperDescriptor>());
    // A child with a record mapper makes the stream contain both class lookups and both kinds of
    // body, so the cuts fall inside each of them.
    root->AddTable(u"Orders")->AddRecordMapper(TTestRecordMapper::StaticClass());
    Bytes full = Encode([&](TqmWriter& w) { root->WriteToWriter(w, qmClientVersionCopy); });
    // Tries every proper prefix from one byte up to one byte short of the whole; the full stream
    // is left out because it reads without error.
    for (size_t cut = 1; cut < full.size(); ++cut)
    {
        Bytes part(full.begin(), full.begin() + cut);
        EXPECT_THROW({ TableMapper m(ReadTable(part)); }, EReadError) << "cut at " << cut;
    }
}

} // namespace qm
