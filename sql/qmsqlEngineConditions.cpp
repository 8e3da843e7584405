/*
 * Compiles SQL condition text into a tree that is evaluated against one record at a time, for use
 * as a stand-alone filter or as a CHECK. Both statement kinds hold a TqmSqlConditionScript, which
 * owns the tokens, the tree, the database proxy and the context. They hand it callbacks that find
 * columns by name and fetch their values from the current record. The text is compiled once, in
 * the constructor, and every Evaluate then reuses the same tree and context. The start and stop
 * functions at the end put the two classes into the global class slots and take them out again,
 * under a counted lock.
 */
#include "sql/qmsqlEngineConditions.h"

#include "dictionary/qmsdFieldDescriptor.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "foundation/qmllStreams.h"
#include "platform/DateTime.h"
#include "server/qmsdServerEngineCursor.h"
#include "server/qmsdServerEngineSession.h"
#include "server/qmsrServerEngine.h"
#include "sql/CocoaBaseWTokenList.h"
#include "sql/qmSQLParse.h"
#include "sql/qmSQLTok.h"
#include "sql/qmsqlBaseBlocks.h"
#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlEngine.h"
#include "sql/qmsqlFilterWhere.h"

#include <mutex>

namespace qm
{

QM_CLASS_INFO_AS(TqmSqlFilterStatement, TqmBaseSqlFilterStatement::StaticClass(),
                 TqmSqlFilterStatementClassInfo,
                 [](IqmFieldsSource* aSource, const std::u16string& aText) -> TqmBaseSqlFilterStatement*
                 { return qmNew<TqmSqlFilterStatement>(aSource, aText); })
QM_CLASS_INFO_AS(TqmSqlCheckStatement, TqmBaseSqlCheckStatement::StaticClass(), TqmSqlCheckStatementClassInfo,
                 [](TqmFieldsDescriptor* aFields, TqmFieldDescriptor* aField, TqmAbstractCursor* aCursor,
                    const std::u16string& aText) -> TqmBaseSqlCheckStatement*
                 { return qmNew<TqmSqlCheckStatement>(aFields, aField, aCursor, aText); })

namespace
{

// The SQL engine the cursor's server engine links to, nil when none.
TqmSqlEngine* LinkedSqlEngine(TqmAbstractCursor* aCursor)
{
    auto* server = aCursor ? dynamic_cast<TqmServerEngine*>(aCursor->asoServerEngine()) : nullptr;
    return server ? dynamic_cast<TqmSqlEngine*>(server->SqlEngine()) : nullptr;
}

// gUnitLock guards the start count and both flags. A flag is true only when the slot was empty at
// the first start and was filled from here.
std::mutex gUnitLock;
int gUnitStarts = 0;
bool gInstalledFilter = false;
bool gInstalledCheck = false;

} // namespace

// ---------------------------------------------------------------------------------------------------
// The compiled condition

TqmSqlConditionScript::~TqmSqlConditionScript()
{
    // The context and the tree both refer to the proxy, so they go first and the proxy is released
    // last. An exception from the release is swallowed because one leaving a destructor would end
    // the process.
    fContext.reset();
    TqmSqlNode::FreeNode(fRootNode);
    fTokens.reset();
    try
    {
        ReleaseDatabaseProxy(fProxy);
    }
    catch (...)
    {
    }
}

void TqmSqlConditionScript::Compile(const std::u16string& aSqlText, TqmAbstractCursor* aCursor,
                                    TqmSqlPSMDictionaryMode aMode, bool aUseEngineMode)
{
    // The parser is given a whole statement, so the condition is wrapped in one: "a > 1" becomes
    // "SELECT * FROM x WHERE a > 1;". The table x only fills the grammar; columns are found
    // through the context's callbacks.
    fWideQuery = u"SELECT * FROM x WHERE " + aSqlText + u";";
    TqmSQLTokenizer tokenizer;
    if (!tokenizer.Tokenize(fWideQuery.data(), int32_t(fWideQuery.size()), false, false, fTokens))
        throw EqmInternalSQLException(qmSqlInvalidTokenMessage(*fTokens));
    TqmSQLParser parser(fTokens.get());
    if (!parser.Parse()) throw EqmInternalSQLException(parser.SyntaxErrorMessage(true));
    parser.SetSource(fWideQuery);
    parser.Compile();
    fRootNode = parser.TakeRootNode();

    TqmLocaleDescriptor* locale = nullptr;
    if (aCursor && dynamic_cast<TqmSqlAbstractDatabase*>(aCursor->Database()))
    {
        TqmSqlEngine* engine = LinkedSqlEngine(aCursor);
        // Filters pass true and follow the linked engine's catalogue mode; CHECK passes false and
        // keeps aMode even when an engine is linked. Without an engine aMode applies and the
        // locale id is 0.
        const TqmSqlPSMDictionaryMode mode = engine && aUseEngineMode ? engine->DictionaryMode() : aMode;
        fProxy = AcquireDatabaseProxy(aCursor, engine ? engine->LCID() : 0, mode);
        fRootNode->SetDatabase(fProxy);
        if (TqmAbstractSession* session = aCursor->Database()->Session())
            locale = session->ClientDefaultLocale();
    }
    // The context lives as long as the script, so the time passed here is that of compiling, not
    // of each record.
    fContext = std::make_unique<TqmSqlContext>(fProxy, Now(), locale);
}

TqmSqlCondExp& TqmSqlConditionScript::Where()
{
    return *qmSqlFilterWhere(*fRootNode, true);
}

bool TqmSqlConditionScript::IsValidFilterStatement()
{
    // With false the answer can be nil, which counts as not valid.
    TqmSqlCondExp* where = qmSqlFilterWhere(*fRootNode, false);
    return where && where->IsValidFilterStatement();
}

TqmSqlTriStateBool TqmSqlConditionScript::Evaluate()
{
    // Each record is a new row for the values the condition caches per row.
    ++fContext->RecordsRead;
    return Where().AsBoolean(fContext.get());
}

// ---------------------------------------------------------------------------------------------------
// Filter

TqmSqlFilterStatement::TqmSqlFilterStatement(IqmFieldsSource* aFieldsSource, const std::u16string& aSqlText)
    : TqmBaseSqlFilterStatement(aFieldsSource, aSqlText)
{
    sfsAbstractCursor =
        dynamic_cast<TqmAbstractCursor*>(aFieldsSource ? aFieldsSource->GetSourceObject() : nullptr);
    sfsScript.Compile(aSqlText, sfsAbstractCursor, dmPersistant, true);
    TqmSqlContext& context = sfsScript.Context();
    // The callbacks capture this, so the statement must stay at its address while the context
    // lives. They are in place before Validate runs on the condition below.
    context.SetExternalColumnResolver([this](const std::u16string& aName, TqmFieldType& aType, int32_t& aSize,
                                             int32_t& aDecimals, TqmLocaleDescriptor*& aLocale)
                                      { return ResolveField(aName, aType, aSize, aDecimals, aLocale); });
    context.SetExternalColumnGetter([this](int32_t aIndex) { return FieldValue(aIndex); });
    context.IsSqlFilter = true;
    if (!sfsScript.IsValidFilterStatement())
        throw EqmInternalSQLException(
            u"The statement \"%s\" cannot be used as a stand-alone SQL filter statement", {aSqlText});
    sfsScript.Where().Validate(&context);
}

bool TqmSqlFilterStatement::Evaluate()
{
    // An unknown result rejects the record: with a Null in column a, "a > 5" does not pass the
    // filter.
    return sfsScript.Evaluate() == tsbTrue;
}

// ---------------------------------------------------------------------------------------------------
// CHECK

TqmSqlCheckStatement::TqmSqlCheckStatement(TqmFieldsDescriptor* aFieldsDescriptor,
                                           TqmFieldDescriptor* aFieldDescriptor, TqmAbstractCursor* aCursor,
                                           const std::u16string& aSqlText)
    : TqmBaseSqlCheckStatement(aFieldsDescriptor, aFieldDescriptor, aCursor, aSqlText)
{
    // Nil when the cursor is of another kind; GetBlobValue then reads through the base cursor's
    // own calls.
    scsServerCursor = dynamic_cast<TqmSqlAbstractCursor*>(aCursor);
    scsScript.Compile(aSqlText, aCursor, dmPersistant, false);
    TqmSqlContext& context = scsScript.Context();
    context.SetExternalColumnResolver([this](const std::u16string& aName, TqmFieldType& aType, int32_t& aSize,
                                             int32_t& aDecimals, TqmLocaleDescriptor*& aLocale)
                                      { return ResolveColumn(aName, aType, aLocale, aDecimals, aSize); });
    context.SetExternalColumnGetter([this](int32_t aHandle) { return GetColumnValue(aHandle); });
}

void TqmSqlCheckStatement::GetBlobValue(TqmFieldDescriptor* aFieldDescriptor, bool aOld, Variant& aValue,
                                        int64_t aBlobNumber)
{
    // Null is the answer for blob number 0, for no cursor and for a blob of length 0, so an empty
    // blob cannot be told from a missing one. A failing length or read call raises with its code
    // instead.
    aValue = Variant::Null();
    if (aBlobNumber == 0 || !bscsCursor) return;
    const int32_t field = aFieldDescriptor->Number();
    uint32_t length = 0;
    uint32_t code = scsServerCursor ? scsServerCursor->sbcBlobGetLength(field, aBlobNumber, length, aOld)
                                    : bscsCursor->BlobGetLength(field, aBlobNumber, length, aOld);
    if (code != 0) throw EqmSqlCheckStatementException(int64_t(code));
    if (length == 0) return;
    TqmMemoryStream bytes;
    code = scsServerCursor ? scsServerCursor->sbcBlobRead(field, aBlobNumber, 0, qmWholeBlob, bytes, aOld)
                           : bscsCursor->BlobRead(field, aBlobNumber, 0, qmWholeBlob, bytes, aOld);
    if (code != 0) throw EqmSqlCheckStatementException(int64_t(code));
    if (bytes.GetSize() == 0) return;
    aValue = TqmAbstractCursor::acBlobBytesAsVariant(
        aFieldDescriptor, static_cast<const uint8_t*>(bytes.Memory()), size_t(bytes.GetSize()));
}

bool TqmSqlCheckStatement::Evaluate()
{
    // Set before each run because one compiled CHECK serves both inserts and updates; the presence
    // of an old record tells them apart.
    scsScript.Context().TriggerAction = bscsOldRecord ? taUpdating : taInserting;
    // Only a definite false fails the CHECK. Unknown passes, the opposite of the filter: with a
    // Null in column a, "a > 5" is accepted.
    return scsScript.Evaluate() != tsbFalse;
}

// ---------------------------------------------------------------------------------------------------
// Unit start and stop

void qmStartSqlEngineConditions()
{
    std::lock_guard hold(gUnitLock);
    // Starts nest: after two starts the first stop only lowers the count to 1, and the second
    // clears the slots.
    if (gUnitStarts++ > 0) return;
    // A class already in the slot is left there, and the false flag keeps the stop from removing
    // it.
    gInstalledFilter = !SqlFilterStatementClass;
    if (gInstalledFilter) SqlFilterStatementClass = TqmSqlFilterStatement::StaticClass();
    gInstalledCheck = !qmSqlCheckStatementClass;
    if (gInstalledCheck) qmSqlCheckStatementClass = TqmSqlCheckStatement::StaticClass();
}

void qmStopSqlEngineConditions()
{
    std::lock_guard hold(gUnitLock);
    // A stop without a start does nothing, so the count never falls below 0.
    if (gUnitStarts == 0 || --gUnitStarts > 0) return;
    // The slot is compared again because another class may have been put there since; only this
    // unit's own class is cleared.
    if (gInstalledFilter && SqlFilterStatementClass == TqmSqlFilterStatement::StaticClass())
        SqlFilterStatementClass = nullptr;
    if (gInstalledCheck && qmSqlCheckStatementClass == TqmSqlCheckStatement::StaticClass())
        qmSqlCheckStatementClass = nullptr;
    gInstalledFilter = gInstalledCheck = false;
}

} // namespace qm
