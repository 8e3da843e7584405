#pragma once
// The cursor component: the small component inside every dataset that ties the dataset to its
// database in the component state machine. Starting it (when the dataset opens) starts the database,
// and through it the transaction context and the session; stopping it (when the database stops)
// closes its dataset. It belongs to its dataset, which makes and frees it.

#include "client/qmdbStateComponent.h"

namespace qm
{

class TqmBaseSession;
class TqmDatabase;
class TqmDataset;

inline constexpr char16_t SqmDataSetCannotOpenDatabase[] = u"DataSet cannot open its database";

class TqmCursor : public TqmDataAccessStateComponent
{
    QM_CLASS(TqmCursor)

  public:
    explicit TqmCursor(TqmDataset* aDataSet);

    TqmDataset* DataSet() const { return crDataSet; }
    TqmDatabase* Database() const { return crDatabase; }
    // Only while inactive (the dataset must be closed).
    void SetDatabase(TqmDatabase* aValue);

    // Hears of the dataset's session going away (the session does not start or stop the cursor).
    void WatchSession(TqmBaseSession* aSession);

    // The dataset's inactive check first.
    void CheckInactive() override;
    bool DependsOn(TqmComponent* aComponent) override;
    // The database going away makes the cursor inactive; the session going away closes the dataset.
    void Notify(TqmComponent* aSender, TqmNotifyOp aOp, void* aParam) override;

  protected:
    // The implicit database of the dataset's alias; "DataSet cannot open its database" without one.
    void DoInitializing() override;
    // The dataset closes, unless it is closing itself.
    void DoStopping() override;

  private:
    TqmDataset* crDataSet;
    TqmDatabase* crDatabase = nullptr;
    TqmBaseSession* crSession = nullptr;
};

} // namespace qm
