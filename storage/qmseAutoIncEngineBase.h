#pragma once
// Auto-increment engines: the table's auto-increment counter, kept in the file named by the table's
// auto-increment descriptor and created by the engine name stored there. A table without that
// descriptor has no auto-increment engine.

#include "storage/qmsrBufferManager.h"
#include "storage/qmseSubEngine.h"

#include <string>
#include <vector>

namespace qm
{

class TqmBaseAutoIncDescriptor;
class TqmBaseTableDescriptor;

QM_DECLARE_EXCEPTION(EqmBaseAutoIncEngineException, EqmBaseSubEngineException)

class TqmBaseAutoIncEngine : public TqmBaseSubEngine
{
    QM_CLASS(TqmBaseAutoIncEngine)

  public:
    using TCreate = TqmBaseAutoIncEngine* (*)(TqmBaseAutoIncDescriptor* aDescriptor,
                                              TqmBaseTransaction* aTrans,
                                              const std::vector<TqmBlockAccess*>& aFiles);
    // A class's own check of a descriptor (none: its nearest ancestor's, in the end the family's).
    using TValidate = void (*)(TqmBaseAutoIncDescriptor* aDescriptor);
    using TClassInfo = TqmSubEngineClassInfo<TCreate, TValidate>;

    // aFiles: the table's files, index 0 the main data file; the engine works on the file the
    // descriptor names (a number outside the list raises 9999). The table version is the main file's.
    TqmBaseAutoIncEngine(TqmBaseAutoIncDescriptor* aDescriptor, TqmBaseTransaction* aTrans,
                         const std::vector<TqmBlockAccess*>& aFiles);

    TqmBlockAccess* DataFile() const { return baieDataFile; }

    // Nil: nothing. Else the engine named by the descriptor must be registered (unknown: 15503) and
    // accept the descriptor.
    static void CheckValidFromDescriptor(TqmBaseAutoIncDescriptor* aDescriptor);
    // Nil for a nil descriptor; else the engine the descriptor names (unknown:
    // EqmBaseAutoIncEngineException 15503). The caller owns the engine.
    static TqmBaseAutoIncEngine* CreateEngine(TqmBaseAutoIncDescriptor* aDescriptor,
                                              const std::vector<TqmBlockAccess*>& aFiles,
                                              TqmBaseTransaction* aTrans);
    // The same with the table's auto-increment descriptor.
    static TqmBaseAutoIncEngine* CreateEngine(TqmBaseTableDescriptor* aTable,
                                              const std::vector<TqmBlockAccess*>& aFiles,
                                              TqmBaseTransaction* aTrans);
    // The family's check of a table: its auto-increment descriptor, when it has one.
    static void CheckValidDictionary(TqmBaseTableDescriptor* aTable);
    // The family's own check of a descriptor: none.
    static void ValidateDescriptor(TqmBaseAutoIncDescriptor*) {}

    // The next value, stored as the last one handed out.
    virtual uint32_t NextAutoIncValue(TqmBaseTransaction* aTrans) = 0;
    // The last value handed out.
    virtual uint32_t ReadAutoIncValue(TqmBaseTransaction* aTrans) = 0;
    // Stores aValue as the last value handed out.
    virtual void SetAutoIncValue(TqmBaseTransaction* aTrans, uint32_t aValue) = 0;
    // The transaction's changes were rolled back; nothing is cached here.
    virtual void Rollback(TqmBaseTransaction*) {}

  protected:
    TqmBlockAccess* baieDataFile;
};

// The auto-increment family (storage start and stop; registered right after the stream family).
void qmRegisterAutoIncEngineFamily();
void qmUnregisterAutoIncEngineFamily();

} // namespace qm
