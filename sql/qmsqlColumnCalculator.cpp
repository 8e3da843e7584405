/*
 * Evaluates one SQL expression against raw record images by dressing it up as the WHERE of a small
 * query. The constructor tokenizes, parses and compiles that query into a node tree, then connects
 * a local context to this object through two callbacks. GetValue puts the caller's record in
 * bsfsRecord and evaluates the condition; the context turns names into field numbers through
 * ResolveColumn and fetches their values through GetColumnValue, which passes BLOB fields on to
 * ReadBlobValue. The record pointer is shared state between these calls and is set only while
 * GetValue runs.
 */
#include "sql/qmsqlColumnCalculator.h"

#include "dictionary/qmsdFieldDescriptor.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdNativeVariantConverter.h"
#include "foundation/qmllStreams.h"
#include "foundation/qmllWideString.h"
#include "platform/DateTime.h"
#include "server/qmsdServerEngineCursor.h"
#include "server/qmsdServerEngineDatabase.h"
#include "server/qmsdServerEngineSession.h"
#include "server/qmsrServerEngine.h"
#include "sql/CocoaBaseWTokenList.h"
#include "sql/qmSQLParse.h"
#include "sql/qmSQLTok.h"
#include "sql/qmsqlBaseBlocks.h"
#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlEngine.h"
#include "sql/qmsqlEngineConditions.h"
#include "sql/qmsqlFilterWhere.h"
#include "sql/qmsqlProxiesDatabase.h"

#include <algorithm>
#include <cstring>

namespace qm
{

TqmSqlColumnCalculator::TqmSqlColumnCalculator(TqmFieldsDescriptor* aFieldsDescriptor,
                                               TqmAbstractCursor* aCursor, const std::u16string& aSqlText)
    : bsfsFieldsDescriptor(aFieldsDescriptor), sfsAbstractCursor(aCursor)
{
    // Stays null for a null cursor as well as for one of another class; ReadBlobValue chooses its
    // BLOB calls by it.
    sfsServerCursor = dynamic_cast<TqmSqlAbstractCursor*>(aCursor);
    // An expression a > 1 becomes SELECT * FROM x WHERE a > 1; and the x only satisfies the
    // grammar, since columns are resolved by the callbacks below.
    sfsWideQuery = u"SELECT * FROM x WHERE " + aSqlText + u";";
    {
        TqmSQLTokenizer tokenizer;
        if (!tokenizer.Tokenize(sfsWideQuery.data(), int32_t(sfsWideQuery.size()), false, false, sfsTokens))
            throw EqmInternalSQLException(qmSqlInvalidTokenMessage(*sfsTokens));
        TqmSQLParser parser(sfsTokens.get());
        if (!parser.Parse()) throw EqmInternalSQLException(parser.SyntaxErrorMessage(false));
        parser.SetSource(sfsWideQuery);
        parser.Compile();
        // Takes the tree over from the parser, which ends with this block; the destructor frees
        // it.
        sfsRootNode = parser.TakeRootNode();
    }
    if (!sfsRootNode) throw EAssertionFailed(u"The column calculator compiled no statement");

    // Stays null when there is no cursor, no SQL database behind it or no session; the context is
    // then created without a locale.
    TqmLocaleDescriptor* locale = nullptr;
    if (aCursor && dynamic_cast<TqmSqlAbstractDatabase*>(aCursor->Database()))
    {
        auto* server = dynamic_cast<TqmServerEngine*>(aCursor->asoServerEngine());
        auto* engine = server ? dynamic_cast<TqmSqlEngine*>(server->SqlEngine()) : nullptr;
        // Without an SQL engine the proxy is acquired with LCID 0 and a value-initialised
        // dictionary mode.
        sfsDatabaseProxy =
            AcquireDatabaseProxy(aCursor, engine ? engine->LCID() : 0,
                                 engine ? engine->DictionaryMode() : TqmSqlPSMDictionaryMode{});
        sfsRootNode->SetDatabase(sfsDatabaseProxy);
        if (TqmAbstractSession* session = aCursor->Database()->Session())
            locale = session->ClientDefaultLocale();
    }
    // Now() is read once, at creation, and not again for each record.
    sfsLocalContext = std::make_unique<TqmSqlContext>(sfsDatabaseProxy, Now(), locale);
    // Both callbacks capture this, so the calculator has to stay at its address while the context
    // lives; the class cannot be copied.
    sfsLocalContext->SetExternalColumnResolver(
        [this](const std::u16string& aName, TqmFieldType& aType, int32_t& aSize, int32_t& aDecimals,
               TqmLocaleDescriptor*& aLocale)
        { return ResolveColumn(aName, aType, aSize, aDecimals, aLocale); });
    sfsLocalContext->SetExternalColumnGetter([this](int32_t aIndex) { return GetColumnValue(aIndex); });
    // The text must be one expression: no set operation, join or second statement.
    qmSqlFilterWhere(*sfsRootNode, true);
}

// Tears down in order of dependence: the context first, then the nodes, which may hold pointers to
// token records, then the token list owning those records, and last the proxy that the context and
// the nodes were given.
TqmSqlColumnCalculator::~TqmSqlColumnCalculator()
{
    sfsLocalContext.reset();
    TqmSqlNode::FreeNode(sfsRootNode);
    sfsTokens.reset();
    // A destructor is noexcept by default, so an exception leaving the release would end the
    // process.
    try
    {
        ReleaseDatabaseProxy(sfsDatabaseProxy);
    }
    catch (...)
    {
    }
}

Variant TqmSqlColumnCalculator::GetValue(const void* aRowBuffer)
{
    // Clears the record on every way out, a throwing expression included, so that no pointer to
    // the caller's buffer outlives the call.
    struct TRestore
    {
        const void*& Record;
        ~TRestore() { Record = nullptr; }
    } restore{bsfsRecord};
    bsfsRecord = aRowBuffer;
    // Each record is a new row for the values the expression caches per row.
    ++sfsLocalContext->RecordsRead;
    // Evaluating the condition comes back into GetColumnValue for each column value the context
    // asks for, which reads from the record set above.
    return qmSqlFilterWhere(*sfsRootNode, true)->GetValue(sfsLocalContext.get());
}

int32_t TqmSqlColumnCalculator::ResolveColumn(const std::u16string& ColumnName, TqmFieldType& ColType,
                                              int32_t& ColSize, int32_t& ColDec,
                                              TqmLocaleDescriptor*& ColLocaleDesc)
{
    const int32_t index = bsfsFieldsDescriptor->GetFieldFromName(ColumnName);
    // The negative number is handed on unchanged as the answer for an unknown name; the output
    // parameters are then left untouched.
    if (index < 0) return index;
    TqmFieldDescriptor* field = bsfsFieldsDescriptor->FieldDescriptor(index);
    // Refusing the field here makes the name fail to resolve, instead of the expression reading
    // Null for it in every record.
    if (qmBlobFieldTypes.Contains(field->FieldType()) && !HasCursor()) return -1;
    ColType = field->FieldType();
    ColSize = field->Units();
    ColDec = field->DecPl();
    ColLocaleDesc = field->UsedLocaleDescriptor();
    return index;
}

Variant TqmSqlColumnCalculator::GetColumnValue(int32_t Index)
{
    // Index is a field number as ResolveColumn returned it; the check stops any other number
    // before it is used to address the record.
    if (Index < 0 || Index >= bsfsFieldsDescriptor->FieldCount())
        throw EqmInternalSQLException(u"Invalid column handle: %d", {Index});
    const void* bytes = bsfsFieldsDescriptor->GetRecordFieldForFilter(Index, bsfsRecord);
    // A null pointer stands for a NULL field and not for an error.
    if (!bytes) return Variant::Null();
    TqmFieldDescriptor* field = bsfsFieldsDescriptor->FieldDescriptor(Index);
    if (qmBlobFieldTypes.Contains(field->FieldType()))
    {
        int64_t blob = 0;
        // The record holds the BLOB's number, not its content. At most 8 bytes are copied, so a
        // longer field cannot overrun the variable, and a shorter one leaves the remaining bytes
        // zero.
        std::memcpy(&blob, bytes, size_t(std::clamp(field->Length(), 0, 8)));
        return ReadBlobValue(field, blob);
    }
    Variant value;
    VariantFromFieldBuffer(field->FieldType(), field->UsedStorageCodePage(), field->Units(), field->DecPl(),
                           bytes, field->Length(), value);
    return value;
}

Variant TqmSqlColumnCalculator::ReadBlobValue(TqmFieldDescriptor* aField, int64_t aBlobNumber)
{
    // Number 0 means no BLOB is stored, so the cursor is not asked at all.
    if (!sfsAbstractCursor || aBlobNumber == 0) return Variant::Null();
    const int32_t fieldNo = aField->Number();
    uint32_t length = 0;
    // The length is asked first, so that an empty BLOB is settled without a read. A server cursor
    // is called through its sbc methods, any other through the abstract interface, and both report
    // failure as a nonzero code.
    uint32_t code = sfsServerCursor ? sfsServerCursor->sbcBlobGetLength(fieldNo, aBlobNumber, length, false)
                                    : sfsAbstractCursor->BlobGetLength(fieldNo, aBlobNumber, length, false);
    if (code != 0) throw EqmSqlCheckStatementException(int64_t(code));
    // An empty BLOB is no value, as in a materialised result.
    if (length == 0) return Variant::Null();
    TqmMemoryStream stream;
    code = sfsServerCursor ? sfsServerCursor->sbcBlobRead(fieldNo, aBlobNumber, 0, qmWholeBlob, stream, false)
                           : sfsAbstractCursor->BlobRead(fieldNo, aBlobNumber, 0, qmWholeBlob, stream, false);
    if (code != 0) throw EqmSqlCheckStatementException(int64_t(code));
    const auto* data = static_cast<const uint8_t*>(stream.Memory());
    const size_t size = size_t(stream.GetSize());
    // Tests what was really read, which need not match the length reported before.
    if (size == 0) return Variant::Null();
    switch (aField->FieldType())
    {
    case qmtBlobWideMemo:
    {
        // An odd last byte is no character: the string ends before it.
        std::u16string text(size / 2, u'\0');
        // With 5 bytes read, the text has 2 characters and 4 bytes are copied.
        std::memcpy(text.data(), data, text.size() * 2);
        return Variant(std::move(text));
    }
    case qmtBlobMemo:
    {
        std::u16string text;
        // The bytes are in the field's storage code page and have to be converted; a wide memo
        // above is copied as it is.
        qmStringToWideString(std::string_view(reinterpret_cast<const char*>(data), size),
                             aField->UsedStorageCodePage(), text);
        return Variant(std::move(text));
    }
    default:
        // Other BLOB types are returned as plain bytes without any conversion.
        return Variant(std::vector<uint8_t>(data, data + size));
    }
}

} // namespace qm
