#pragma once
// The table dataset: one table of a database, named by TableName (nested tables with a colon, as
// "qzsc:qzrecord"; the server resolves the name). Opening it opens an engine cursor on the table; a
// read-only database or table is opened read-only instead of failing (and ReadOnly stays set). It
// makes tables from its field and index definitions and forwards table maintenance to its database:
// those operations run while the dataset is closed, with its cursor component started for their
// duration.

#include "client/qmdbIndexDataSet.h"

#include <cstdint>
#include <functional>
#include <string>

namespace qm
{

// May change the dictionary of a table about to be made.
using TqmCreateTableEvent = std::function<void(TqmDataset& aSender, TqmDataDictionary& aDictionary)>;

class TqmTable : public TqmIndexDataSet
{
    QM_CLASS(TqmTable)

  public:
    explicit TqmTable(TComponent* aOwner);

    const std::u16string& TableName() const { return tbTableName; }
    void SetTableName(const std::u16string& aValue);
    const std::u16string& Password() const { return tbPassword; }
    void SetPassword(const std::u16string& aValue);
    bool ReadOnly() const { return tbReadOnly; }
    void SetReadOnly(bool aValue);
    bool Exclusive() const { return tbExclusive; }
    void SetExclusive(bool aValue);
    void SetWriteOnly(bool aValue);
    TqmCreateTableEvent OnCreateTable;

    // Never raises.
    bool Exists() override;
    void CreateTable(TqmTableScope aTableScope = tsPersistent, bool aNoIndices = false);
    void CreateTableEx(TqmBlockSize aBlockSize, TqmTableScope aTableScope, bool aNoIndices);
    void DeleteTable();
    // An open dataset is closed for the moment.
    void EmptyTable();
    void RenameTable(const std::u16string& aNewTableName);
    uint32_t PackTableEx(TqmAbstractTaskInfo*& aTaskInfo);
    TqmAbstractTaskInfo* PackTable();
    uint32_t ReIndexTableEx(int32_t aIndexNum, TqmAbstractTaskInfo*& aTaskInfo);
    uint32_t ReIndexTableEx(const std::u16string& aIndexName, TqmAbstractTaskInfo*& aTaskInfo);
    TqmAbstractTaskInfo* ReIndexTable(int32_t aIndexNum);
    TqmAbstractTaskInfo* ReIndexTable(const std::u16string& aIndexName);
    uint32_t RestructureTableEx(TqmDataDictionary* aDictionary, TqmBaseTableMapperDescriptor* aMapperDesc,
                                TqmAbstractTaskInfo*& aTaskInfo);
    TqmAbstractTaskInfo* RestructureTable(TqmDataDictionary* aDictionary,
                                          TqmBaseTableMapperDescriptor* aMapperDesc);
    // Adds an index and rebuilds it (an open dataset is closed meanwhile and comes back on its record).
    void AddIndex(const std::u16string& aName, const std::u16string& aFields, TIndexOptions aOptions,
                  const std::u16string& aCaseInsFields = {}, const std::u16string& aDescFields = {},
                  bool aNewPrimary = false);
    // Starts the rebuild without waiting; a failure drops the index again.
    uint32_t AddIndexEx(TqmIndexDescriptor* aIndexDesc, bool aNewPrimary, TqmAbstractTaskInfo*& aTaskInfo);
    void DeleteIndex(const std::u16string& aIndexName);
    void ChangePassword(const std::u16string& aNewPassword);
    // A provider reads the table by its name; a command text names the table.
    const std::u16string& PSGetTableName() const { return tbTableName; }
    void PSSetCommandText(const std::u16string& aCommandText)
    {
        if (!aCommandText.empty()) SetTableName(aCommandText);
    }

  protected:
    bool GetCanModify() const override;
    void OpenEngineCursor(bool aInfoQuery) override;

  private:
    // Runs aWork with the dataset closed and its cursor component started; the component's activity
    // is put back afterwards, also on failure.
    template <class F> auto Maintain(F aWork);
    TqmOpenMode OpenMode();
    // Polls a task every 250 ms until it reports finished; raises a failing answer.
    void WaitForTask(TqmAbstractTaskInfo*& aTaskInfo);

    std::u16string tbTableName;
    std::u16string tbPassword;
    bool tbReadOnly = false;
    bool tbExclusive = false;
};

} // namespace qm
