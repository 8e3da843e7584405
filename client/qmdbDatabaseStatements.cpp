// The database component's one-call statements: a query, stored procedure or table made, run or opened
// and handed back in one call, and the catalogue reads that list the stored routines and describe
// their parameters (through the routine meta-tables).

#include "client/dataset/Field.h"
#include "client/qmdbDatabase.h"
#include "client/qmdbQuery.h"
#include "client/qmdbStoredProc.h"
#include "client/qmdbTable.h"
#include "client/qmdbUtils.h"
#include "foundation/qmllStreams.h"
#include "platform/CodePages.h"
#include "platform/WideStrings.h"

#include <memory>

namespace qm
{

namespace
{

// Frees through qmFree the components this file makes with qmNew, so that one is released on every
// way out, an exception from the engine included.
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
    // Only what lies after the stream's position counts; a position past the end gives a negative
    // size, which the next line turns into an empty text.
    const int64_t size = aStream.Size() - aStream.Position();
    std::string bytes(size_t(size > 0 ? size : 0), '\0');
    if (!bytes.empty()) aStream.ReadBuffer(bytes.data(), int64_t(bytes.size()));
    // Comparing from offset 0 takes at most the bytes there are, so a text shorter than the mark
    // simply does not match and nothing is read out of range.
    const auto starts = [&](std::string_view aMark) { return bytes.compare(0, aMark.size(), aMark) == 0; };
    if (starts("\xEF\xBB\xBF")) return Utf8ToUtf16(std::string_view(bytes).substr(3));
    const bool little = starts("\xFF\xFE");
    if (little || starts("\xFE\xFF"))
    {
        std::u16string text;
        // Starts behind the two mark bytes, and an odd last byte is dropped: for FF FE 53 00 41
        // the loop reads 53 00 at i = 2 and stops at i = 4, which leaves "S".
        for (size_t i = 2; i + 1 < bytes.size(); i += 2)
        {
            const auto first = uint8_t(bytes[i]);
            const auto second = uint8_t(bytes[i + 1]);
            // The unsigned bytes keep values from 80 up from spreading a sign into the high half.
            // 53 00 in little order and 00 53 in big order both give 0x0053.
            text += little ? char16_t(first | second << 8) : char16_t(first << 8 | second);
        }
        return text;
    }
    return AnsiToUnicode(bytes);
}

} // namespace

// The query lives for this call only. Its text is set before its parameters are filled, and the
// output parameters are collected after the execution, while the query still exists.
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

// Reads from the stream's current position to its end, so a caller may have consumed a leading
// part; the file variant comes through here too and so follows the same byte-order marks.
TqmDynVariantArray TqmDatabase::ExecQueryFromStream(TStream& aStream, std::span<const TqmConstArg> aParams)
{
    return ExecQuery(ReadSqlText(aStream), aParams);
}

// The query is made without an owner, so the caller must free the one returned. If a step throws
// before the release, the smart pointer frees it and the caller gets nothing to clean up.
TqmQuery* TqmDatabase::OpenQuery(const std::u16string& aQuery, std::span<const TqmConstArg> aParams,
                                 int32_t aBlockReadSize, bool aRequestLive)
{
    TComponentPtr<TqmQuery> query(qmNew<TqmQuery>(nullptr));
    query->SetDatabase(this);
    query->SQL().SetText(aQuery);
    FillParamsFromArray(query->Params(), aParams);
    // Both settings are made before Open, so that the opening already works with them.
    query->SetBlockReadSize(aBlockReadSize);
    query->SetRequestLive(aRequestLive);
    query->Open();
    return query.release();
}

// Like ExecQuery, but the parameter list comes from RefreshParam, which must therefore run after
// the name is set and before the arguments are filled in.
TqmDynVariantArray TqmDatabase::ExecStoredProc(const std::u16string& aStoredProcName,
                                               std::span<const TqmConstArg> aParams)
{
    TComponentPtr<TqmStoredProc> proc(qmNew<TqmStoredProc>(nullptr));
    proc->SetDatabase(this);
    proc->SetStoredProcName(aStoredProcName);
    proc->RefreshParam();
    FillParamsFromArray(proc->Params(), aParams);
    proc->ExecProc();
    TqmDynVariantArray result;
    CollectOutputParams(proc->Params(), result);
    return result;
}

// For a routine whose result is read as a dataset. The opened component passes to the caller, as
// with OpenQuery; output parameters are not collected here but stay with the component.
TqmStoredProc* TqmDatabase::OpenStoredProc(const std::u16string& aStoredProcName,
                                           std::span<const TqmConstArg> aParams, int32_t aBlockReadSize)
{
    TComponentPtr<TqmStoredProc> proc(qmNew<TqmStoredProc>(nullptr));
    proc->SetDatabase(this);
    proc->SetStoredProcName(aStoredProcName);
    // Without the routine's parameters no argument would find its place.
    proc->RefreshParam();
    FillParamsFromArray(proc->Params(), aParams);
    proc->SetBlockReadSize(aBlockReadSize);
    proc->Open();
    return proc.release();
}

// Name, index and block read size are all in place before Open. The caller frees the table
// returned; a failed open frees it here.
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

// One catalogue query with the column names of its result. Procedures and functions keep the same
// facts under different names, so a single reader serves both through such a set.
struct TArgumentColumns
{
    // Must take exactly one parameter, since the reader passes the routine name as its only
    // argument.
    const char16_t* Query;
    const char16_t* Name;
    const char16_t* Type;
    const char16_t* Kind;
    const char16_t* Units;
};

// Routine names are found whatever their letter case, as the engine finds the routine itself.
constexpr TArgumentColumns cProcedureArguments{
    u"SELECT * FROM #PROCEDURE_ARGUMENTS WHERE UPPER(PROCEDURE_NAME) = UPPER(:name)",
    u"PROCEDURE_ARGUMENT_NAME", u"PROCEDURE_ARGUMENT_TYPE", u"PROCEDURE_ARGUMENT_KIND",
    u"PROCEDURE_ARGUMENT_UNITS"};
constexpr TArgumentColumns cFunctionArguments{
    u"SELECT * FROM #FUNCTION_ARGUMENTS WHERE UPPER(FUNCTION_NAME) = UPPER(:name)", u"FUNCTION_ARGUMENT_NAME",
    u"FUNCTION_ARGUMENT_TYPE", u"FUNCTION_ARGUMENT_KIND", u"FUNCTION_ARGUMENT_UNITS"};

// Replaces the contents of aParams with one entry for each row, in the order the query gives them.
// The list is emptied before the query opens, so a failed open leaves it empty, and so does a name
// that matches no row.
void ReadRoutineArguments(TqmDatabase& aDatabase, const TArgumentColumns& aColumns,
                          const std::u16string& aName, TqmStoredProcParamList& aParams)
{
    aParams.clear();
    const TqmConstArg args[] = {aName};
    // OpenQuery hands over ownership, which the smart pointer takes at once, so the query is freed
    // even when a column is missing or a row fails to read.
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

// Adds one name for each row of the query. The update guard is made before the query and so ends
// after the query is freed, also when reading throws.
void ReadRoutineNames(TqmDatabase& aDatabase, const char16_t* aQuery, const char16_t* aNameColumn,
                      TStrings& aList)
{
    TqmListUpdate update(aList);
    TComponentPtr<TqmQuery> query(
        aDatabase.OpenQuery(aQuery, std::span<const TqmConstArg>(), cCatalogueBlockReadSize, false));
    for (; !query->Eof(); query->Next())
        aList.Add(query->FieldByName(aNameColumn)->AsString());
}

} // namespace

// A null list is refused before the database state is looked at, so that error comes first even
// when the database is not started.
void TqmDatabase::GetStoredProcNames(TStrings* aList)
{
    if (!aList) RaiseCode(qmdbInvalidParameter);
    CheckStarted();
    ReadRoutineNames(*this, u"SELECT * from #PROCEDURES", u"PROCEDURE_NAME", *aList);
}

void TqmDatabase::GetStoredFuncNames(TStrings* aList)
{
    if (!aList) RaiseCode(qmdbInvalidParameter);
    CheckStarted();
    ReadRoutineNames(*this, u"SELECT * from #FUNCTIONS", u"FUNCTION_NAME", *aList);
}

void TqmDatabase::GetStoredProcParams(const std::u16string& aStoredProcName, TqmStoredProcParamList& aParams)
{
    ReadRoutineArguments(*this, cProcedureArguments, aStoredProcName, aParams);
}

void TqmDatabase::GetStoredFuncParams(const std::u16string& aStoredFuncName, TqmStoredProcParamList& aParams)
{
    ReadRoutineArguments(*this, cFunctionArguments, aStoredFuncName, aParams);
}

} // namespace qm
