// The database component's one-call statements: a query or table made, run or opened and handed
// back in one call, and the catalogue reads that describe a stored routine's parameters.

#include "client/dataset/Field.h"
#include "client/qmdbDatabase.h"
#include "client/qmdbQuery.h"
#include "client/qmdbTable.h"
#include "foundation/qmllStreams.h"
#include "platform/CodePages.h"
#include "platform/WideStrings.h"

#include <memory>

namespace qm
{

namespace
{

template <class T> struct TFreeComponent
{
    void operator()(T* aComponent) const { qmFree(aComponent); }
};
template <class T> using TComponentPtr = std::unique_ptr<T, TFreeComponent<T>>;

constexpr int32_t cCatalogueBlockReadSize = 524288;

// The text of a stream from its position: UTF-8 or UTF-16 (either order) by their byte-order marks,
// else the system code page.
std::u16string ReadSqlText(TStream& aStream)
{
    const int64_t size = aStream.Size() - aStream.Position();
    std::string bytes(size_t(size > 0 ? size : 0), '\0');
    if (!bytes.empty()) aStream.ReadBuffer(bytes.data(), int64_t(bytes.size()));
    const auto starts = [&](std::string_view aMark) { return bytes.compare(0, aMark.size(), aMark) == 0; };
    if (starts("\xEF\xBB\xBF")) return Utf8ToUtf16(std::string_view(bytes).substr(3));
    const bool little = starts("\xFF\xFE");
    if (little || starts("\xFE\xFF"))
    {
        std::u16string text;
        for (size_t i = 2; i + 1 < bytes.size(); i += 2)
        {
            const auto first = uint8_t(bytes[i]);
            const auto second = uint8_t(bytes[i + 1]);
            text += little ? char16_t(first | second << 8) : char16_t(first << 8 | second);
        }
        return text;
    }
    return AnsiToUnicode(bytes);
}

} // namespace

TqmDynVariantArray TqmDatabase::ExecQuery(const std::u16string& aQuery, std::span<const TqmConstArg> aParams)
{
    TComponentPtr<TqmQuery> query(qmNew<TqmQuery>(nullptr));
    query->SetDatabase(this);
    query->SQL().SetText(aQuery);
    FillParamsFromArray(query->Params(), aParams);
    query->ExecSQL();
    TqmDynVariantArray result;
    CollectOutputParams(query->Params(), result);
    return result;
}

TqmDynVariantArray TqmDatabase::ExecQueryFromFile(const std::u16string& aFileName,
                                                  std::span<const TqmConstArg> aParams)
{
    TqmMemoryStream stream;
    stream.LoadFromFile(aFileName);
    return ExecQueryFromStream(stream, aParams);
}

TqmDynVariantArray TqmDatabase::ExecQueryFromStream(TStream& aStream, std::span<const TqmConstArg> aParams)
{
    return ExecQuery(ReadSqlText(aStream), aParams);
}

TqmQuery* TqmDatabase::OpenQuery(const std::u16string& aQuery, std::span<const TqmConstArg> aParams,
                                 int32_t aBlockReadSize, bool aRequestLive)
{
    TComponentPtr<TqmQuery> query(qmNew<TqmQuery>(nullptr));
    query->SetDatabase(this);
    query->SQL().SetText(aQuery);
    FillParamsFromArray(query->Params(), aParams);
    query->SetBlockReadSize(aBlockReadSize);
    query->SetRequestLive(aRequestLive);
    query->Open();
    return query.release();
}

TqmTable* TqmDatabase::OpenTable(const std::u16string& aTableName, const std::u16string& aIndexName,
                                 int32_t aBlockReadSize)
{
    TComponentPtr<TqmTable> table(qmNew<TqmTable>(nullptr));
    table->SetDatabase(this);
    table->SetTableName(aTableName);
    table->SetIndexName(aIndexName);
    table->SetBlockReadSize(aBlockReadSize);
    table->Open();
    return table.release();
}

namespace
{

struct TArgumentColumns
{
    const char16_t* Query;
    const char16_t* Name;
    const char16_t* Type;
    const char16_t* Kind;
    const char16_t* Units;
};

constexpr TArgumentColumns cProcedureArguments{
    u"SELECT * FROM #PROCEDURE_ARGUMENTS WHERE PROCEDURE_NAME = :name", u"PROCEDURE_ARGUMENT_NAME",
    u"PROCEDURE_ARGUMENT_TYPE", u"PROCEDURE_ARGUMENT_KIND", u"PROCEDURE_ARGUMENT_UNITS"};
constexpr TArgumentColumns cFunctionArguments{
    u"SELECT * FROM #FUNCTION_ARGUMENTS WHERE FUNCTION_NAME = :name", u"FUNCTION_ARGUMENT_NAME",
    u"FUNCTION_ARGUMENT_TYPE", u"FUNCTION_ARGUMENT_KIND", u"FUNCTION_ARGUMENT_UNITS"};

void ReadRoutineArguments(TqmDatabase& aDatabase, const TArgumentColumns& aColumns,
                          const std::u16string& aName, TqmStoredProcParamList& aParams)
{
    aParams.clear();
    const TqmConstArg args[] = {aName};
    TComponentPtr<TqmQuery> query(aDatabase.OpenQuery(aColumns.Query, args, cCatalogueBlockReadSize, false));
    for (; !query->Eof(); query->Next())
    {
        TqmStoredProcParamDesc& entry = aParams.emplace_back();
        entry.piParamName = query->FieldByName(aColumns.Name)->AsString();
        entry.piDataType = FieldTypeFromSqlName(query->FieldByName(aColumns.Type)->AsString());
        entry.piParamType = ParamTypeFromSqlName(query->FieldByName(aColumns.Kind)->AsString());
        entry.piSize = query->FieldByName(aColumns.Units)->AsInteger();
    }
}

} // namespace

void TqmDatabase::GetStoredProcParams(const std::u16string& aStoredProcName, TqmStoredProcParamList& aParams)
{
    ReadRoutineArguments(*this, cProcedureArguments, aStoredProcName, aParams);
}

void TqmDatabase::GetStoredFuncParams(const std::u16string& aStoredFuncName, TqmStoredProcParamList& aParams)
{
    ReadRoutineArguments(*this, cFunctionArguments, aStoredFuncName, aParams);
}

} // namespace qm
