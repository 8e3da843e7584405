#pragma once
// Shared by the table, index, storage, validation and data dictionary tests: the dictionary units
// started for each test, dictionaries owned by a smart pointer, item bodies through a memory stream, and
// the engine error an action raises.

#include "dictionary/qmsdDataDictionary.h"
#include "foundation/qmllException.h"
#include "foundation/qmllStreams.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

namespace qm::ddtest
{

// Starts the dictionary units for the test (registrations and hooks) and stops them afterwards.
class DictionaryTest : public ::testing::Test
{
  protected:
    void SetUp() override { qmStartDataDictionary(); }
    void TearDown() override { qmStopDataDictionary(); }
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

// The bytes aWrite produces through a typed writer.
inline std::vector<uint8_t> WriteBytes(const std::function<void(TqmWriter&)>& aWrite)
{
    TqmMemoryStream stream;
    {
        TqmWriter writer(stream);
        aWrite(writer);
        writer.FlushBuffer();
    }
    std::vector<uint8_t> bytes(size_t(stream.Size()));
    stream.SetPosition(0);
    if (!bytes.empty()) stream.ReadBuffer(bytes.data(), int64_t(bytes.size()));
    return bytes;
}

inline void ReadBytes(const std::vector<uint8_t>& aBytes, const std::function<void(TqmReader&)>& aRead)
{
    TqmMemoryStream stream;
    if (!aBytes.empty()) stream.WriteBuffer(aBytes.data(), int64_t(aBytes.size()));
    stream.SetPosition(0);
    TqmReader reader(stream);
    aRead(reader);
}

inline std::vector<uint8_t> SaveBody(TqmDictionaryItem& aItem, int32_t aClientVersion)
{
    return WriteBytes([&](TqmWriter& w) { aItem.SaveToWriter(w, aClientVersion); });
}

inline void LoadBody(TqmDictionaryItem& aItem, const std::vector<uint8_t>& aBody)
{
    ReadBytes(aBody, [&](TqmReader& r) { aItem.LoadFromReader(r); });
}

// The "DICT" stream of a dictionary for a client version.
inline std::vector<uint8_t> DictStream(TqmDataDictionary& aDictionary, int32_t aClientVersion)
{
    return WriteBytes([&](TqmWriter& w) { aDictionary.WriteToWriter(w, aClientVersion); });
}

inline void ReadDict(TqmDataDictionary& aDictionary, const std::vector<uint8_t>& aBytes,
                     const std::u16string& aBaseName = u"t")
{
    TqmMemoryStream stream;
    if (!aBytes.empty()) stream.WriteBuffer(aBytes.data(), int64_t(aBytes.size()));
    stream.SetPosition(0);
    aDictionary.ReadFromStream(stream, aBaseName);
}

// The engine error aAction raises: code 0 when it raises none (or a non-engine error, named in
// ClassName).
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

} // namespace qm::ddtest
