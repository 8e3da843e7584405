// Field reads from record images: the path every record takes through the engine. A table of 35
// mixed fields (integers, strings of several widths, Boolean, dates, BLOB references, bytes); each
// iteration reads every field of one record.

#include "dictionary/qmsdFieldsDescriptor.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace
{

using namespace qm;

// The root a fields descriptor needs for its layout: a current-version data dictionary.
class TBenchDictionary : public TqmDictionaryItem
{
    QM_CLASS(TBenchDictionary)

  public:
    TBenchDictionary() : TqmDictionaryItem(nullptr) { Fields = qmNew<TqmFieldsDescriptor>(this); }
    ~TBenchDictionary() override { qmFree(Fields); }
    bool IsDataDictionary() const override { return true; }

    TqmFieldsDescriptor* Fields;
};

} // namespace

QM_CLASS_INFO(TBenchDictionary, qm::TqmDictionaryItem)

namespace
{

struct TTable
{
    TTable()
    {
        struct Def
        {
            const char16_t* Name;
            TqmFieldType Type;
            int32_t Units;
        };
        const Def defs[] = {
            {u"ID", qmtInt32, 0},         {u"Name", qmtNullString, 20}, {u"Active", qmtBoolean, 0},
            {u"Born", qmtDate, 0},        {u"Notes", qmtBlobMemo, 0},   {u"Code", qmtShortString, 10},
            {u"Title", qmtWideString, 5}, {u"Total", qmtInt64, 0},      {u"Stamp", qmtDateTime, 0},
            {u"Photo", qmtBlob, 0},       {u"Small", qmtInt16, 0},      {u"Remarks", qmtNullString, 100},
        };
        for (const Def& def : defs)
            Fields().AddField(def.Name, u"", def.Type, def.Units, 0, false);
        std::u16string name = u"F?";
        for (int i = 12; i < 35; ++i)
        {
            name[1] = char16_t(u'A' + i - 12);
            Fields().AddField(name, u"", qmtByte, 0, 0, false);
        }
        Record.resize(size_t(Fields().RecordLength()));
        Fields().InitRecord(Record.data());
        // Every second field has a value.
        std::array<uint8_t, 128> value{};
        std::memset(value.data(), 'x', value.size());
        for (int32_t i = 0; i < Fields().FieldCount(); i += 2)
            Fields().SetRecordField(i, Record.data(), value.data());
    }
    ~TTable() { qmFree(Dictionary); }

    TqmFieldsDescriptor& Fields() { return *Dictionary->Fields; }

    TBenchDictionary* Dictionary = qmNew<TBenchDictionary>();
    std::vector<uint8_t> Record;
};

TTable& Table()
{
    static TTable table;
    return table;
}

void Count(benchmark::State& aState, int64_t aReadsPerIteration)
{
    aState.SetItemsProcessed(aState.iterations() * aReadsPerIteration);
    aState.counters["field_reads_per_second"] =
        benchmark::Counter(double(aState.iterations() * aReadsPerIteration), benchmark::Counter::kIsRate);
}

// Checked read: range check, null bit, copy of the field's bytes.
void BM_GetRecordField(benchmark::State& aState)
{
    TqmFieldsDescriptor& fields = Table().Fields();
    const uint8_t* record = Table().Record.data();
    const int32_t count = fields.FieldCount();
    std::array<uint8_t, 128> value{};
    for (auto _ : aState)
        for (int32_t i = 0; i < count; ++i)
        {
            bool isNull;
            fields.GetRecordField(i, record, isNull, value.data());
            benchmark::DoNotOptimize(isNull);
            benchmark::DoNotOptimize(value);
        }
    Count(aState, count);
}
BENCHMARK(BM_GetRecordField);

// The filters' read: the address of the field's bytes, nil for null.
void BM_GetRecordFieldForFilter(benchmark::State& aState)
{
    TqmFieldsDescriptor& fields = Table().Fields();
    const uint8_t* record = Table().Record.data();
    const int32_t count = fields.FieldCount();
    for (auto _ : aState)
        for (int32_t i = 0; i < count; ++i)
            benchmark::DoNotOptimize(fields.GetRecordFieldForFilter(i, record));
    Count(aState, count);
}
BENCHMARK(BM_GetRecordFieldForFilter);

void BM_IsRecordFieldNullFast(benchmark::State& aState)
{
    TqmFieldsDescriptor& fields = Table().Fields();
    const uint8_t* record = Table().Record.data();
    const int32_t count = fields.FieldCount();
    for (auto _ : aState)
        for (int32_t i = 0; i < count; ++i)
            benchmark::DoNotOptimize(fields.IsRecordFieldNullFast(i, record));
    Count(aState, count);
}
BENCHMARK(BM_IsRecordFieldNullFast);

// A read into a variant, as the SQL proxies and clients do (text values allocate).
void BM_FieldByIndexAsVariant(benchmark::State& aState)
{
    TqmFieldsDescriptor& fields = Table().Fields();
    const uint8_t* record = Table().Record.data();
    // BLOB references and the filler bytes in date fields are no values to convert.
    std::vector<int32_t> readable;
    for (int32_t i = 0; i < fields.FieldCount(); ++i)
    {
        const TqmFieldType type = fields.FieldDescriptor(i)->FieldType();
        if (!qmBlobFieldTypes.Contains(type) && type != qmtDate && type != qmtDateTime) readable.push_back(i);
    }
    for (auto _ : aState)
        for (int32_t i : readable)
            benchmark::DoNotOptimize(fields.fsdGetFieldByIndexAsVariant(record, i));
    Count(aState, int64_t(readable.size()));
}
BENCHMARK(BM_FieldByIndexAsVariant);

// Name lookups with and without the hash chains of a read-only dictionary.
void BM_GetFieldFromNameFast(benchmark::State& aState)
{
    TqmFieldsDescriptor& fields = Table().Fields();
    const bool cached = aState.range(0) != 0;
    if (cached) fields.ActivateCache();
    const int32_t count = fields.FieldCount();
    std::vector<std::u16string> names;
    for (int32_t i = 0; i < count; ++i)
        names.push_back(fields.FieldDescriptor(i)->NameLowerCase());
    for (auto _ : aState)
        for (const std::u16string& name : names)
            benchmark::DoNotOptimize(fields.GetFieldFromNameFast(name));
    if (cached) fields.DeactivateCache();
    Count(aState, count);
}
BENCHMARK(BM_GetFieldFromNameFast)->Arg(0)->Arg(1);

} // namespace

BENCHMARK_MAIN();
