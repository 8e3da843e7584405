#pragma once
// What the runs of stored routines and views share: the SQL-data access check of a CREATE, the check
// that a definition's stored form reads back before it is stored, and the context of one routine run.

#include "platform/DateTime.h"
#include "sql/qmsqlPSMRoutines.h"

#include <memory>
#include <string>

namespace qm
{

class TqmFastStringListIC;
class TqmLocaleDescriptor;
class TqmSqlContext;
class TqmSqlDatabaseProxy;
class TqmSqlNode;
class TqmSqlPreparedLocals;
class TqmSqlPSMDictionary;
class TqmSqlRootNode;

// The SQL-data access a routine declares against what its body does.
void qmSqlCheckSqlAccess(TqmSqlNode& aRoutine, const TqmSqlRoutineCharacteristics& aCharacteristics);
// Writes aNode's stored form and reads it back; a form that does not read back would be stored but
// never load (and stop every dependency search of the catalogue), so it is refused with
// EqmSqlPSMException naming aKind and aName.
void qmSqlCheckStoredFormReadsBack(TqmSqlNode& aNode, const std::u16string& aKind,
                                   const std::u16string& aName);
// True when aNode holds a parameter marker, a SELECT's TOP count or start included: a stored routine
// or view has no statement to give it a value.
bool qmSqlHoldsParameterMarker(TqmSqlNode& aNode);
// The database whose catalogue a CREATE or DROP of a routine works on: aName's, else the node's own
// (or the context's); an unknown name raises "Unknown database: %s".
TqmSqlDatabaseProxy* qmSqlRoutineTargetDatabase(TqmSqlRootNode& aNode, TqmSqlContext* Context,
                                                const std::u16string& aName);
// The database's routine catalogue; a database without one (dmDisabled) raises.
TqmSqlPSMDictionary& qmSqlRoutineCatalogue(TqmSqlDatabaseProxy* aDatabase);
// Adds the locals of every DECLARE of aBody (nil adds nothing) to aList.
void qmSqlAddDeclaredLocals(TqmSqlNode* aBody, TqmFastStringListIC& aList);
// An empty sorted list of locals (names ignore case).
std::unique_ptr<TqmFastStringListIC> qmSqlNewLocalList();
// Closes the cursors a run left open among aLocals.
void qmSqlCloseCursors(const TqmFastStringListIC& aLocals);

// The execution context of one routine run with the routine's locals defined; the routine database's
// default database name is put back and the cursors left open are closed when the run ends.
class TqmSqlRoutineRunContext
{
  public:
    // With aKept, a context left there by an earlier run of the same locals is taken and restarted as
    // new, and the context goes back there when the run ends (unless another run put one back first).
    TqmSqlRoutineRunContext(TqmSqlDatabaseProxy* aContextDatabase, TqmSqlDatabaseProxy* aRoutineDatabase,
                            TqmLocaleDescriptor* aLocale, TDateTime aStart,
                            const TqmSqlPreparedLocals& aLocals, TqmSqlContext** aKept = nullptr);
    TqmSqlRoutineRunContext(const TqmSqlRoutineRunContext&) = delete;
    TqmSqlRoutineRunContext& operator=(const TqmSqlRoutineRunContext&) = delete;
    ~TqmSqlRoutineRunContext();

    TqmSqlContext& Context() { return *fContext; }

  private:
    struct TFree
    {
        void operator()(TqmSqlContext* aContext) const;
    };

    TqmSqlDatabaseProxy* fRoutineDatabase;
    TqmSqlContext** fKept;
    std::u16string fSavedDefaultDatabase;
    const TqmFastStringListIC& fLocals;
    std::unique_ptr<TqmSqlContext, TFree> fContext;
};

} // namespace qm
