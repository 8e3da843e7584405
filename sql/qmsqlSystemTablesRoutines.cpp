// The routine meta-tables: #FUNCTIONS, #PROCEDURES, #VIEWS and #TRIGGERS list the database's routine
// catalogue by name with description and source; #TRIGGERS also reads each trigger's stored tree for its
// timing, events, condition and aliases; #PROCEDURE_ARGUMENTS and #FUNCTION_ARGUMENTS read the stored
// routines for their parameters (a function's result first). Every catalogue call runs under its lock.

#include "dictionary/qmsdTypes.h"
#include "foundation/qmllList.h"
#include "foundation/qmllUtils.h"
#include "sql/qmsqlBaseStreaming.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlBaseNodeList.h"
#include "sql/qmsqlPSMParmDef.h"
#include "sql/qmsqlPSMRoutines.h"
#include "sql/qmsqlProxiesPSMDictionary.h"
#include "sql/qmsqlSystemTablesKinds.h"

#include <memory>

namespace qm
{

namespace
{

using TRowSink = TqmSqlDicTableOf::TRowSink;

// Makes the unsigned 32-bit value that the qmtWord32 columns take. The conversion keeps the low 32
// bits, so 7 stays 7 and a value outside 0 to 4294967295 wraps.
Variant Word(int64_t aValue)
{
    return Variant(uint32_t(aValue));
}

// Cuts a text to the 128 UTF-16 units that the name and description columns are declared with: a
// text of 130 units loses its last two, one of 128 is passed on whole.
Variant First128(const std::u16string& aText)
{
    return Variant(aText.size() > 128 ? aText.substr(0, 128) : aText);
}

// Takes over the list and copies its strings out, so the list is freed on return and the callers
// work on a vector of their own.
std::vector<std::u16string> Names(std::unique_ptr<TqmFastStringListIC> aList)
{
    std::vector<std::u16string> names;
    // The test of aList makes a null list give an empty vector, and so a meta-table without rows.
    for (int i = 0; aList && i < aList->Count(); ++i)
        names.push_back(aList->Strings(i));
    return names;
}

// The SQL name of a declared type: the varying name for a string type without decimals.
Variant SqlTypeName(TqmFieldType aType, int32_t aDecimals)
{
    // Entry 1 is the plain SQL name and entry 2 the varying one; #FIELDS picks between them by the
    // same rule, so a change here belongs there too.
    const auto& names = qmFieldTypeSqlNames[aType];
    // All three string types need zero decimals to count as varying. A qmtWideString with 0
    // decimals gets names[2], while the same type with 2 decimals gets names[1], as does any type
    // that is not one of the three.
    const bool varying =
        aDecimals == 0 && (aType == qmtShortString || aType == qmtNullString || aType == qmtWideString);
    return Variant(std::u16string(varying ? names[2] : names[1]));
}

// The stored tree of a routine, nil when it cannot be read or is not of the class wanted (a routine
// dropped meanwhile, a damaged row).
template <class T> std::unique_ptr<T, void (*)(T*)> ReadTree(std::unique_ptr<TStream> aStream)
{
    // Nodes are released through TqmSqlNode::FreeNode and not by delete, hence the custom deleter.
    // With a function pointer as its type the deleter must be given even for an empty pointer,
    // which is why nullptr is never returned bare.
    std::unique_ptr<T, void (*)(T*)> tree(nullptr, [](T* aNode) { TqmSqlNode::FreeNode(aNode); });
    // A missing stream counts as an unreadable routine and gives the empty tree.
    if (!aStream) return tree;
    TqmSqlPSMReader reader(*aStream);
    TqmSqlNode* node = reader.ReadNode(nullptr);
    // Ownership goes to the smart pointer only if the root node is of class T; a root of another
    // class is freed at once, so that it does not leak.
    if (auto* wanted = dynamic_cast<T*>(node))
        tree.reset(wanted);
    else
        TqmSqlNode::FreeNode(node);
    return tree;
}

// Runs the load call and the parsing inside one try block and turns an Exception from either into
// an empty tree. One unreadable routine therefore costs only its own details and does not end the
// whole listing.
template <class T, class L> std::unique_ptr<T, void (*)(T*)> LoadTree(L&& aLoad)
{
    try
    {
        // aLoad is called here and not by the caller, so that an exception thrown while opening
        // the stream is caught as well.
        return ReadTree<T>(aLoad());
    }
    catch (const Exception&)
    {
        return std::unique_ptr<T, void (*)(T*)>(nullptr, [](T* aNode) { TqmSqlNode::FreeNode(aNode); });
    }
}

using TQueryInfo = bool (TqmSqlPSMDictionary::*)(const std::u16string&, std::u16string&, std::u16string&);

// #FUNCTIONS, #PROCEDURES and #VIEWS: index, name, description and source (NULL when the routine is gone).
void ProduceListed(TqmSqlDicTableOf& aTable, const TRowSink& aSink,
                   std::unique_ptr<TqmFastStringListIC> (TqmSqlPSMDictionary::*aList)(), TQueryInfo aInfo,
                   bool aWithSchema)
{
    // Without a routine catalogue the meta-table simply stays empty; this is not an error.
    TqmSqlPSMDictionary* catalogue = aTable.Database()->PsmDictionary();
    if (!catalogue) return;
    // Held until the function returns, so the list and the queries that follow run under the same
    // lock. The sink is called while it is held too.
    TqmSqlPSMDictionaryLock lock(*catalogue);
    // aList is a pointer to a member function, which lets one body serve functions, procedures and
    // views; the caller chooses the list and the matching query.
    const std::vector<std::u16string> names = Names((catalogue->*aList)());
    for (size_t i = 0; i < names.size(); ++i)
    {
        std::u16string description;
        std::u16string source;
        // A name from the list can still fail this query. The row is produced all the same, so the
        // index column keeps running without gaps.
        const bool found = (catalogue->*aInfo)(names[i], description, source);
        // A routine that was not found gets an empty description but a NULL source, which sets it
        // apart from a routine whose source is an empty text.
        TqmSqlDicTableOf::TRow row{Word(int64_t(i)), First128(names[i]),
                                   First128(found ? description : std::u16string()),
                                   found ? Variant(source) : Variant::Null()};
        // The fifth value exists only in the column array of #VIEWS. The flag has to agree with
        // the array, or the row would be longer or shorter than the table is wide.
        if (aWithSchema) row.push_back(Variant(aTable.Database()->AliasName()));
        aSink(row);
    }
}

// The order matches the row built in ProduceListed: index, name, description, source. The arrays
// for procedures and views start with the same four, which is what allows the shared code.
const TqmSqlDicColumn cFunctionColumns[] = {
    {u"FUNCTION_INDEX", qmtWord32, 4},
    {u"FUNCTION_NAME", qmtWideString, 128},
    {u"FUNCTION_DESCRIPTION", qmtWideString, 128},
    {u"FUNCTION_SOURCE", qmtBlobWideMemo, 0},
};

void ProduceFunctions(TqmSqlDicTableOf& aTable, const TRowSink& aSink)
{
    ProduceListed(aTable, aSink, &TqmSqlPSMDictionary::FunctionList, &TqmSqlPSMDictionary::FunctionQueryInfo,
                  false);
}

const TqmSqlDicColumn cProcedureColumns[] = {
    {u"PROCEDURE_INDEX", qmtWord32, 4},
    {u"PROCEDURE_NAME", qmtWideString, 128},
    {u"PROCEDURE_DESCRIPTION", qmtWideString, 128},
    {u"PROCEDURE_SOURCE", qmtBlobWideMemo, 0},
};

void ProduceProcedures(TqmSqlDicTableOf& aTable, const TRowSink& aSink)
{
    ProduceListed(aTable, aSink, &TqmSqlPSMDictionary::ProcedureList,
                  &TqmSqlPSMDictionary::ProcedureQueryInfo, false);
}

// The first four columns are those of the shared row; TABLE_SCHEMA comes last because
// ProduceListed appends it after them.
const TqmSqlDicColumn cViewColumns[] = {
    {u"VIEW_INDEX", qmtWord32, 4},
    {u"VIEW_NAME", qmtWideString, 128},
    {u"VIEW_DESCRIPTION", qmtWideString, 128},
    {u"VIEW_SOURCE", qmtBlobWideMemo, 0},
    {u"TABLE_SCHEMA", qmtWideString, 128},
};

void ProduceViews(TqmSqlDicTableOf& aTable, const TRowSink& aSink)
{
    ProduceListed(aTable, aSink, &TqmSqlPSMDictionary::ViewList, &TqmSqlPSMDictionary::ViewQueryInfo, true);
}

// The first six columns come from the catalogue query and the alias, the next six from the stored
// tree, and the last is a constant. ProduceTriggers builds its row in these three steps, so a new
// column must go into the matching step.
const TqmSqlDicColumn cTriggerColumns[] = {
    {u"TRIGGER_INDEX", qmtWord32, 4},
    {u"TRIGGER_NAME", qmtWideString, 128},
    {u"TRIGGER_TARGET", qmtWideString, 128},
    {u"TRIGGER_DESCRIPTION", qmtWideString, 128},
    {u"TRIGGER_DATABASEALIAS", qmtWideString, 128},
    {u"TRIGGER_SOURCE", qmtBlobWideMemo, 0},
    {u"TRIGGER_CONDITION", qmtWideString, 0},
    {u"TRIGGER_FOR_UPDATE_OF_COLUMN_LIST", qmtWideString, 0},
    {u"TRIGGER_TIMING", qmtWideString, 128},
    {u"TRIGGER_EVENTS", qmtWideString, 128},
    {u"TRIGGER_NEW_REF", qmtWideString, 128},
    {u"TRIGGER_OLD_REF", qmtWideString, 128},
    {u"TRIGGER_FOR_EACH", qmtWideString, 128},
};

// Does not use ProduceListed, because the trigger query also returns a target and six columns need
// the parsed CREATE TRIGGER tree.
void ProduceTriggers(TqmSqlDicTableOf& aTable, const TRowSink& aSink)
{
    TqmSqlPSMDictionary* catalogue = aTable.Database()->PsmDictionary();
    if (!catalogue) return;
    TqmSqlPSMDictionaryLock lock(*catalogue);
    const std::vector<std::u16string> names = Names(catalogue->GetTriggerList());
    for (size_t i = 0; i < names.size(); ++i)
    {
        std::u16string target;
        std::u16string description;
        std::u16string source;
        const bool found = catalogue->TriggerQueryInfo(names[i], target, description, source);
        // The query and the tree are independent of each other: either may fail while the other
        // still fills its columns.
        auto trigger = LoadTree<TqmSqlCREATETRIGGER>([&] { return catalogue->TriggerLoadBegin(names[i]); });
        TqmSqlDicTableOf::TRow row{Word(int64_t(i)),
                                   First128(names[i]),
                                   First128(found ? target : std::u16string()),
                                   First128(found ? description : std::u16string()),
                                   Variant(aTable.Database()->AliasName()),
                                   found ? Variant(source) : Variant::Null()};
        // The branch adds values 7 to 12, from the condition to the old alias. The other branch
        // pads the row with NULL to the same length of 12, so that the constant below lands in
        // column 13 in both cases.
        if (trigger)
        {
            // FTriggerIntercept is a set of bits, so one trigger can name several events. With
            // tiInsert and tiDelete set the text is "INSERT DELETE ", and the blank after the last
            // word stays.
            std::u16string events;
            if (trigger->FTriggerIntercept & tiInsert) events += u"INSERT ";
            if (trigger->FTriggerIntercept & tiUpdate) events += u"UPDATE ";
            if (trigger->FTriggerIntercept & tiDelete) events += u"DELETE ";
            // A trigger without a condition shows NULL and not an empty text; the same holds for
            // the column list below.
            row.push_back(trigger->FTriggerCond ? Variant(qmTrim(trigger->FTriggerCond->ToString()))
                                                : Variant::Null());
            row.push_back(trigger->FUpdateColumnList ? Variant(qmTrim(trigger->FUpdateColumnList->ToString()))
                                                     : Variant::Null());
            // Only ttBefore is told apart; any other type value reads AFTER.
            row.push_back(Variant(std::u16string(trigger->FTriggerType == ttBefore ? u"BEFORE" : u"AFTER")));
            row.push_back(Variant(events));
            row.push_back(Variant(trigger->FNewAlias.Get()));
            row.push_back(Variant(trigger->FOldAlias.Get()));
        }
        else
            row.resize(12, Variant::Null());
        // Written for unreadable triggers too, as it does not depend on the tree.
        row.push_back(Variant(std::u16string(u"ROW")));
        aSink(row);
    }
}

const TqmSqlDicColumn cProcedureArgColumns[] = {
    {u"PROCEDURE_INDEX", qmtWord32, 4},
    {u"PROCEDURE_NAME", qmtWideString, 128},
    {u"PROCEDURE_ARGUMENT_INDEX", qmtWord32, 4},
    {u"PROCEDURE_ARGUMENT_NAME", qmtWideString, 128},
    {u"PROCEDURE_ARGUMENT_TYPE", qmtWideString, 128},
    {u"PROCEDURE_ARGUMENT_KIND", qmtWideString, 128},
    {u"PROCEDURE_ARGUMENT_UNITS", qmtWord32, 4},
    {u"PROCEDURE_ARGUMENT_DECIMALS", qmtWord32, 4},
};

// Any mode other than pmOut and pmInOut is shown as IN.
Variant ModeText(TqmSqlParmMode aMode)
{
    return Variant(std::u16string(aMode == pmOut ? u"OUT" : aMode == pmInOut ? u"INOUT" : u"IN"));
}

// Builds the eight values for both argument tables, whose column arrays list the same things in
// the same order. aRoutine is the routine's position in the list and aIndex the zero-based
// position of the parameter.
TqmSqlDicTableOf::TRow ParameterRow(size_t aRoutine, const std::u16string& aName, int32_t aIndex,
                                    TqmSqlParmDef* aParameter)
{
    return {Word(int64_t(aRoutine)),
            First128(aName),
            Word(aIndex),
            First128(aParameter->FNameStr),
            SqlTypeName(aParameter->FDataType, aParameter->FDecimals),
            ModeText(aParameter->FMode),
            Word(aParameter->FSize),
            Word(aParameter->FDecimals)};
}

void ProduceProcedureArgs(TqmSqlDicTableOf& aTable, const TRowSink& aSink)
{
    TqmSqlPSMDictionary* catalogue = aTable.Database()->PsmDictionary();
    if (!catalogue) return;
    TqmSqlPSMDictionaryLock lock(*catalogue);
    const std::vector<std::u16string> names = Names(catalogue->ProcedureList());
    for (size_t i = 0; i < names.size(); ++i)
    {
        // The tree is freed at the end of each pass, so only one routine is held in memory at a
        // time. The rows take their values from it before that.
        auto procedure = LoadTree<TqmSqlCREATEPROC>([&] { return catalogue->ProcedureLoadBegin(names[i]); });
        // The test of the tree is part of the loop condition, so an unreadable procedure gives no
        // rows, while the index of the procedures after it is unaffected.
        for (int32_t p = 0; procedure && p < procedure->ProcParmCount(); ++p)
            aSink(ParameterRow(i, names[i], p, procedure->GetParm(p)));
    }
}

const TqmSqlDicColumn cFunctionArgColumns[] = {
    {u"FUNCTION_INDEX", qmtWord32, 4},
    {u"FUNCTION_NAME", qmtWideString, 128},
    {u"FUNCTION_ARGUMENT_INDEX", qmtWord32, 4},
    {u"FUNCTION_ARGUMENT_NAME", qmtWideString, 128},
    {u"FUNCTION_ARGUMENT_TYPE", qmtWideString, 128},
    {u"FUNCTION_ARGUMENT_KIND", qmtWideString, 128},
    {u"FUNCTION_ARGUMENT_UNITS", qmtWord32, 4},
    {u"FUNCTION_ARGUMENT_DECIMALS", qmtWord32, 4},
};

// Gives the text for the type column of the result row. Only an explicitly declared type has an
// SQL name; the other kinds get a marker in angle brackets.
Variant ResultTypeText(TqmSqlCREATEFUNC& aFunction)
{
    // Tested before the return kind, so a function that returns a table reads <TABLE> whatever
    // FReturnTypeType holds.
    if (aFunction.ReturnsTable()) return Variant(std::u16string(u"<TABLE>"));
    switch (aFunction.FReturnTypeType)
    {
    case rttExplicit:
        return SqlTypeName(aFunction.FReturnType, aFunction.FReturnDecimals);
    case rttAsArg1x:
        return Variant(std::u16string(u"<as first argument>"));
    case rttAsArg2x:
        return Variant(std::u16string(u"<as second argument>"));
    case rttCursor:
        return Variant(std::u16string(u"<TABLE>"));
    default:
        return Variant(std::u16string(u"<Unknown>"));
    }
}

void ProduceFunctionArgs(TqmSqlDicTableOf& aTable, const TRowSink& aSink)
{
    TqmSqlPSMDictionary* catalogue = aTable.Database()->PsmDictionary();
    if (!catalogue) return;
    TqmSqlPSMDictionaryLock lock(*catalogue);
    const std::vector<std::u16string> names = Names(catalogue->FunctionList());
    for (size_t i = 0; i < names.size(); ++i)
    {
        auto function = LoadTree<TqmSqlCREATEFUNC>([&] { return catalogue->FunctionLoadBegin(names[i]); });
        // Skips the result row as well, so a function that cannot be read is absent from this
        // table although #FUNCTIONS lists it.
        if (!function) continue;
        // The result row has NULL for the argument index and name, which keeps it distinct from
        // parameter 0. Its kind is RESULT, where parameters have IN, OUT or INOUT.
        aSink({Word(int64_t(i)), First128(names[i]), Variant::Null(), Variant::Null(),
               ResultTypeText(*function), Variant(std::u16string(u"RESULT")), Word(function->FReturnSize),
               Word(function->FReturnDecimals)});
        // Parameters follow the result row and count from 0, so a function with two parameters
        // gives three rows with the indexes NULL, 0 and 1.
        for (int32_t p = 0; p < function->ParmCount(); ++p)
            aSink(ParameterRow(i, names[i], p, function->GetParm(p)));
    }
}

} // namespace

// The column array and the producer are passed as a pair and have to be changed together; the
// compiler does not check that one fits the other.
TqmSqlDicTable* qmCreateDicTableFunctions(TqmObject* aOwner, TqmSqlDatabaseProxy* aDataBase,
                                          const std::u16string& aName, const std::u16string& aAlias)
{
    return TqmSqlDicTableOf::Make(aOwner, aDataBase, aName, aAlias, cFunctionColumns, ProduceFunctions,
                                  false);
}

TqmSqlDicTable* qmCreateDicTableProcedures(TqmObject* aOwner, TqmSqlDatabaseProxy* aDataBase,
                                           const std::u16string& aName, const std::u16string& aAlias)
{
    return TqmSqlDicTableOf::Make(aOwner, aDataBase, aName, aAlias, cProcedureColumns, ProduceProcedures,
                                  false);
}

// Uses the five-column array, which ProduceViews matches by asking for the schema value.
TqmSqlDicTable* qmCreateDicTableViews(TqmObject* aOwner, TqmSqlDatabaseProxy* aDataBase,
                                      const std::u16string& aName, const std::u16string& aAlias)
{
    return TqmSqlDicTableOf::Make(aOwner, aDataBase, aName, aAlias, cViewColumns, ProduceViews, false);
}

// Reading this table parses the stored tree of each listed trigger, so it does more work than the
// three plain lists above.
TqmSqlDicTable* qmCreateDicTableTriggers(TqmObject* aOwner, TqmSqlDatabaseProxy* aDataBase,
                                         const std::u16string& aName, const std::u16string& aAlias)
{
    return TqmSqlDicTableOf::Make(aOwner, aDataBase, aName, aAlias, cTriggerColumns, ProduceTriggers, false);
}

// PROCEDURE_INDEX is counted over ProcedureList(), the same list that #PROCEDURES numbers, so the
// two tables can be related by index while the list is unchanged, and by name.
TqmSqlDicTable* qmCreateDicTableProcedureArgs(TqmObject* aOwner, TqmSqlDatabaseProxy* aDataBase,
                                              const std::u16string& aName, const std::u16string& aAlias)
{
    return TqmSqlDicTableOf::Make(aOwner, aDataBase, aName, aAlias, cProcedureArgColumns,
                                  ProduceProcedureArgs, false);
}

// Like the procedure arguments, but the producer puts a result row ahead of the parameters.
TqmSqlDicTable* qmCreateDicTableFunctionArgs(TqmObject* aOwner, TqmSqlDatabaseProxy* aDataBase,
                                             const std::u16string& aName, const std::u16string& aAlias)
{
    return TqmSqlDicTableOf::Make(aOwner, aDataBase, aName, aAlias, cFunctionArgColumns, ProduceFunctionArgs,
                                  false);
}

} // namespace qm
