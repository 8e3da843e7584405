#pragma once
// The transaction journal: the blocks of a commit recorded in a journal file before any table block is
// written, and the recovery that replays what an interrupted commit left in a folder. Tqm1xJournalEngine
// records both images of every block; Tqm1xCommitJournalEngine only the after-images (recovery redoes
// the commit) and Tqm1xRollbackJournalEngine only the before-images (recovery undoes it), the default.
//
// Recovery never writes what it cannot vouch for: a journal counts only when it is complete (the
// completion mark and an end record whose checksum matches), every file it would write must be a table
// file of the journal's block size with every recorded block inside it, and journals are replayed in
// the order of their transactions (undo newest first, redo oldest first).

#include "storage/qmsrBufferManager.h"
#include "storage/qmsrTypes.h"

namespace qm
{

QM_DECLARE_EXCEPTION(EqmBaseJournalEngineException, EqmServerException)
QM_DECLARE_EXCEPTION(Eqm1xJournalEngineException, EqmBaseJournalEngineException)

class Tqm1xJournalEngine : public TqmBaseJournalEngine
{
    QM_CLASS(Tqm1xJournalEngine)

  public:
    static const TqmJournalEngineClassInfo& ClassInfo();

    explicit Tqm1xJournalEngine(const std::u16string& aFileName);
    // Closes the journal file and deletes it when it exists.
    ~Tqm1xJournalEngine() override;

    // 0 both images, 1 after-images, 2 before-images.
    virtual uint32_t JournalKind() const { return qmjkBoth; }

    // Creates the journal file with an incomplete header.
    void PrepareJournal() override;
    // Records the block's images as the journal's kind asks.
    void AddBlock(TqmBaseTransaction* aTrans, TqmReadOnlyBlock* aBlock) override;
    // Writes the records and the end record, syncs, then marks the journal complete and syncs again.
    void FinalizeJournal() override;
    void Retire() override;
    void Abandon() override;

    // Recovery of a folder with the configured journal class.
    static void Check(const std::u16string& aAlias, const std::u16string& aPath);
    // Replays a complete journal (after-images with aRedo, else before-images). Every record and every
    // file it would write is checked first; anything wrong raises and nothing is written.
    static void ReplayJournal(TqmBaseFile* aFile, bool aRedo);

  protected:
    virtual void WriteJournalHeader(bool aComplete);
    virtual void WriteJournalRecord(TqmReadOnlyBlock* aBlock, TqmBaseTransaction* aTrans, bool aBeforeImage,
                                    TqmBlockSize aBlockSize);

    TqmBaseFile* jeJournalFile = nullptr;
    TqmJournalBuilder jeBuilder{qmjkBoth};

  private:
    void CloseJournalFile();
};

class Tqm1xCommitJournalEngine : public Tqm1xJournalEngine
{
    QM_CLASS(Tqm1xCommitJournalEngine)

  public:
    static const TqmJournalEngineClassInfo& ClassInfo();

    explicit Tqm1xCommitJournalEngine(const std::u16string& aFileName);
    uint32_t JournalKind() const override { return qmjkAfterImages; }
};

class Tqm1xRollbackJournalEngine : public Tqm1xJournalEngine
{
    QM_CLASS(Tqm1xRollbackJournalEngine)

  public:
    static const TqmJournalEngineClassInfo& ClassInfo();

    explicit Tqm1xRollbackJournalEngine(const std::u16string& aFileName);
    uint32_t JournalKind() const override { return qmjkBeforeImages; }
};

// The journal unit's start: the three classes into the class registry, and the default journal class
// when none is set; its stop clears the setting when it holds one of the three, and unregisters them.
void qmStartJournalEngines();
void qmStopJournalEngines();

} // namespace qm
