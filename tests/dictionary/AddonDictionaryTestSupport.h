#pragma once
// Shared by the tests of the add-on descriptors (referential integrity, full text, audit): the units
// started for each test, dictionaries owned by a smart pointer, a sample table, dictionary streams for
// a client version, typed stream bodies, a stand-in dictionary root, owned engine objects and the
// engine error an action raises.

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdDataDictionaryAudit.h"
#include "dictionary/qmsdDataDictionaryFulltext.h"
#include "dictionary/qmsdDataDictionaryRefInt.h"
#include "dictionary/qmsdFieldDescriptor.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "dictionary/qmsdStorageDescriptors.h"
#include "foundation/qmllException.h"
#include "foundation/qmllStreams.h"
#include "platform/WideStrings.h"

#include "qmsdDictionaryTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <string>
#include <vector>

namespace qm::addontest
{

class AddonDictionaryTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        qmStartDataDictionary();
        qmStartDataDictionaryRefInt();
        qmStartDataDictionaryFulltext();
        qmStartDataDictionaryAudit();
    }
    void TearDown() override
    {
        qmStopDataDictionaryAudit();
        qmStopDataDictionaryFulltext();
        qmStopDataDictionaryRefInt();
        qmStopDataDictionary();
    }
};

struct TFreeItem
{
    void operator()(TqmDictionaryItem* aItem) const { qmFree(aItem); }
};
template <class T> using TItemPtr = std::unique_ptr<T, TFreeItem>;

inline TItemPtr<TqmDataDictionary> NewDictionary()
{
    return TItemPtr<TqmDataDictionary>(qmNew<TqmDataDictionary>());
}

inline std::vector<uint8_t> DictStream(TqmDataDictionary& aDictionary, int32_t aClientVersion);
inline void ReadDict(TqmDataDictionary& aDictionary, const std::vector<uint8_t>& aBytes,
                     const std::u16string& aBaseName = u"orders");

// "orders": ID (auto-increment), Customer (Int32), Title (NullString 40), Body (WideString 200),
// Amount (Currency); indexes ByID (unique, on ID) and ByTitle (on Title, duplicates allowed); a
// nested table "Lines" with LineID (auto-increment), OrderID (Int32), Text (WideString 50) and an index
// ByLine on LineID.
inline TItemPtr<TqmDataDictionary> SampleDictionary()
{
    auto d = NewDictionary();
    TqmFieldsDescriptor* fields = d->FieldsDescriptor();
    fields->AddField(u"ID", u"", qmtAutoInc, 0, 0, false);
    fields->AddField(u"Customer", u"", qmtInt32, 0, 0, false);
    fields->AddField(u"Title", u"", qmtNullString, 40, 0, false);
    fields->AddField(u"Body", u"", qmtWideString, 200, 0, false);
    fields->AddField(u"Amount", u"", qmtCurrency, 0, 0, false);
    TqmMainIndicesDescriptor* indices = d->IndicesDescriptor();
    static_cast<TqmCompKeyDescriptor*>(indices->AddIndex(u"ByID", 0, idNone)->KeyDescriptor())->Add(0);
    static_cast<TqmCompKeyDescriptor*>(indices->AddIndex(u"ByTitle", 0, idAll)->KeyDescriptor())->Add(2);
    TqmNestedTableDescriptor* lines = d->TablesDescriptor()->AddTable(u"Lines");
    lines->FieldsDescriptor()->AddField(u"LineID", u"", qmtAutoInc, 0, 0, false);
    lines->FieldsDescriptor()->AddField(u"OrderID", u"", qmtInt32, 0, 0, false);
    lines->FieldsDescriptor()->AddField(u"Text", u"", qmtWideString, 50, 0, false);
    lines->AddRecordDescriptor();
    static_cast<TqmCompKeyDescriptor*>(
        lines->EnsureIndicesDescriptor()->AddIndex(u"ByLine", 0, idNone)->KeyDescriptor())
        ->Add(0);
    // The base name comes with a read.
    auto named = NewDictionary();
    ReadDict(*named, DictStream(*d, qmClientVersionCopy), u"orders");
    return named;
}

inline std::vector<uint8_t> DictStream(TqmDataDictionary& aDictionary, int32_t aClientVersion)
{
    TqmMemoryStream stream;
    aDictionary.WriteToStream(stream, aClientVersion);
    const auto* p = static_cast<const uint8_t*>(stream.Memory());
    return std::vector<uint8_t>(p, p + stream.Size());
}

inline void ReadDict(TqmDataDictionary& aDictionary, const std::vector<uint8_t>& aBytes,
                     const std::u16string& aBaseName)
{
    TqmMemoryStream stream;
    if (!aBytes.empty()) stream.WriteBuffer(aBytes.data(), int64_t(aBytes.size()));
    stream.SetPosition(0);
    aDictionary.ReadFromStream(stream, aBaseName);
}

// The dictionary read back from its stream for aClientVersion.
inline TItemPtr<TqmDataDictionary> RoundTrip(TqmDataDictionary& aDictionary, int32_t aClientVersion)
{
    auto copy = NewDictionary();
    ReadDict(*copy, DictStream(aDictionary, aClientVersion), aDictionary.BaseName());
    return copy;
}

using Bytes = std::vector<uint8_t>;

// What aWrite writes with a typed writer.
inline Bytes Encode(const std::function<void(TqmWriter&)>& aWrite)
{
    TqmMemoryStream stream;
    {
        TqmWriter writer(stream);
        aWrite(writer);
        writer.FlushBuffer();
    }
    const auto* p = static_cast<const uint8_t*>(stream.Memory());
    return Bytes(p, p + stream.Size());
}

// aRead over a typed reader on aBytes.
inline void Decode(const Bytes& aBytes, const std::function<void(TqmReader&)>& aRead)
{
    TqmMemoryStream stream;
    if (!aBytes.empty()) stream.WriteBuffer(aBytes.data(), int64_t(aBytes.size()));
    stream.SetPosition(0);
    TqmReader reader(stream);
    aRead(reader);
}

inline void LoadBody(TqmDictionaryItem& aItem, const Bytes& aBytes)
{
    Decode(aBytes, [&](TqmReader& aReader) { aItem.LoadFromReader(aReader); });
}

// A dictionary root that hands out identifiers and can be made read-only.
class TTestRoot : public test::TTestRootOf<TqmDictionaryItem>
{
    QM_CLASS(TTestRoot)

  public:
    TTestRoot() = default;
};

inline QM_CLASS_INFO(TTestRoot, TqmDictionaryItem)

    // An engine object freed through its two-phase release.
    using test::Make;
using test::Owned;

struct TRaised
{
    uint32_t Code = 0;
    std::u16string Message;
    std::string ClassName;
};

inline TRaised Raised(const std::function<void()>& aAction)
{
    TRaised raised;
    try
    {
        aAction();
    }
    catch (const EqmBaseException& e)
    {
        raised.Code = e.ErrorCode();
        raised.Message = e.ProcessedErrorString();
        raised.ClassName = e.ClassName();
    }
    catch (const Exception& e)
    {
        raised.ClassName = e.ClassName();
        raised.Message = e.Message();
    }
    return raised;
}

// Code and message (without processing) of the engine exception aCall raises; code 0 when none.
struct ErrorInfo
{
    uint32_t Code = 0;
    std::u16string Message;
};

inline ErrorInfo ErrorOf(const std::function<void()>& aCall)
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

inline bool Contains(const std::u16string& aText, std::u16string_view aPart)
{
    return aText.find(aPart) != std::u16string::npos;
}

// aBytes with the first class name aFrom replaced by aTo, a name of the same length (class names stand
// in the stream as 8-bit strings); a name that is not there fails the test.
inline Bytes WithClassNameReplaced(const Bytes& aBytes, std::u16string_view aFrom, std::u16string_view aTo)
{
    Bytes copy = aBytes;
    const std::string from = Utf16ToUtf8(aFrom), to = Utf16ToUtf8(aTo);
    auto at = std::search(copy.begin(), copy.end(), from.begin(), from.end());
    EXPECT_NE(at, copy.end());
    if (at != copy.end()) std::copy(to.begin(), to.end(), at);
    return copy;
}

// A dictionary stream that names an unknown class, and the message part its read must report.
struct TUnknownClassCase
{
    const char* Name;
    Bytes Stream;
    const char16_t* Message;
};

// Reads each stream into a new dictionary: 15499 with the message; aCheck then looks at the dictionary
// the failed read left.
inline void ExpectUnknownClasses(const std::vector<TUnknownClassCase>& aCases,
                                 const std::function<void(TqmDataDictionary&)>& aCheck)
{
    for (const TUnknownClassCase& c : aCases)
    {
        SCOPED_TRACE(c.Name);
        auto target = NewDictionary();
        const TRaised e = Raised([&] { ReadDict(*target, c.Stream); });
        EXPECT_EQ(e.Code, 15499u);
        EXPECT_TRUE(Contains(e.Message, c.Message)) << Utf16ToUtf8(e.Message);
        aCheck(*target);
    }
}

} // namespace qm::addontest
