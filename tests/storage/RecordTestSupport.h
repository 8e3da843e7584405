#pragma once
// A table whose records go through a heap record descriptor: fields added by a table of (name, type,
// units), record images built field by field, and the descriptors the record and compression engines
// read.

#include "SubEngineTestSupport.h"

#include "dictionary/qmsdFieldDescriptor.h"

#include <cstring>
#include <string>
#include <vector>

namespace qm::test
{

struct FieldSpec
{
    const char16_t* Name;
    TqmFieldType Type;
    int32_t Units;
};

class RecordTableFixture : public SubEngineFixture
{
  protected:
    // The fields, and a heap record descriptor naming aRecordEngine with a compression descriptor naming
    // aCompression (none when empty).
    void MakeFields(const std::vector<FieldSpec>& aFields, const std::u16string& aRecordEngine = u"Variable",
                    const std::u16string& aCompression = u"Smart")
    {
        for (const FieldSpec& field : aFields)
            Fields()->AddField(field.Name, u"", field.Type, field.Units, 0, false);
        fRecord = static_cast<TqmHeapRecordDescriptor*>(
            fDict->AddRecordDescriptor(TqmHeapRecordDescriptor::StaticClass()));
        fRecord->SetRecordEngine(aRecordEngine);
        if (!aCompression.empty())
            fRecord->AddRecordCompressionDescriptor()->SetRecordCompressionEngine(aCompression);
        fRecord->CheckValid(false);
    }

    TqmFieldsDescriptor* Fields() const { return fDict->FieldsDescriptor(); }
    TqmBaseRecordCompressionDescriptor* Compression() const { return fRecord->RecordCompressionDescriptor(); }
    size_t RecordLength() const { return size_t(Fields()->RecordLength()); }

    // An empty record image (every field null).
    std::vector<uint8_t> NewRecord() const
    {
        std::vector<uint8_t> record(RecordLength());
        Fields()->InitRecord(record.data());
        return record;
    }
    void Set(std::vector<uint8_t>& aRecord, int32_t aField, const void* aValue) const
    {
        Fields()->SetRecordField(aField, aRecord.data(), aValue);
    }
    void SetText(std::vector<uint8_t>& aRecord, int32_t aField, const std::string& aText) const
    {
        std::vector<uint8_t> value(size_t(Fields()->FieldDescriptor(aField)->Length()), 0);
        if (Fields()->FieldDescriptor(aField)->FieldType() == qmtShortString)
        {
            value[0] = uint8_t(aText.size());
            std::memcpy(value.data() + 1, aText.data(), aText.size());
        }
        else
            std::memcpy(value.data(), aText.data(), std::min(aText.size(), value.size()));
        Set(aRecord, aField, value.data());
    }
    void SetWide(std::vector<uint8_t>& aRecord, int32_t aField, const std::u16string& aText) const
    {
        std::vector<uint8_t> value(size_t(Fields()->FieldDescriptor(aField)->Length()), 0);
        std::memcpy(value.data(), aText.data(), std::min(aText.size() * 2, value.size()));
        Set(aRecord, aField, value.data());
    }
    template <class T> void SetValue(std::vector<uint8_t>& aRecord, int32_t aField, T aValue) const
    {
        Set(aRecord, aField, &aValue);
    }

    TqmHeapRecordDescriptor* fRecord = nullptr;
};

} // namespace qm::test
