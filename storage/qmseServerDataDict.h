#pragma once
// The data dictionary of an open table: read from and written to the table file's "DICT" stream
// through the file's stream engine, checked also against the header formats and every storage family,
// and sizing blocks without the space the encryption engine and the header format keep for themselves.
// It stays read-only while the table is open, except around a schema change.

#include "dictionary/qmsdDataDictionary.h"
#include "storage/qmsrTypes.h"

namespace qm
{

class TqmBaseStreamEngine;
class TqmBaseTransaction;

QM_DECLARE_EXCEPTION(EqmServerDataDictException, EqmServerException)

inline constexpr uint32_t qmDataDictionaryMissingErrorCode = 9992;
inline constexpr char16_t qmDictionaryStreamName[] = u"DICT";

class TqmServerDataDict : public TqmDataDictionary
{
    QM_CLASS(TqmServerDataDict)

  public:
    // Loads the dictionary from the file's "DICT" stream (missing: 9992 "The data dictionary is
    // missing (<file>)"), takes the file's header signature and becomes read-only.
    void ReadFromFile(TqmBaseStreamEngine* aStreamEngine, TqmBaseTransaction* aTrans);
    // Checks the dictionary, names it after the file and writes it as "DICT" in the stream format of
    // aVersion; read-only afterwards.
    void WriteToFile(TqmBaseStreamEngine* aStreamEngine, TqmBaseTransaction* aTrans, int32_t aVersion);
    // As WriteToFile without the stream and without the check, which the caller has made for the
    // build: for a table never opened again from its file.
    void KeepInMemory(TqmBaseStreamEngine* aStreamEngine);

    // The dictionary's own check, then the header format's, then every storage family's on the table
    // and its nested tables.
    void CheckValid(bool aForBuild) override;
    // Less the encryption engine's space per block and the header format's own.
    uint32_t UsableBlockSize(TqmBlockSize aBlockSize) override;
    // Around a schema change: changes allowed, caches off; then read-only again, caches on.
    void ForceOffReadOnly();
    void ForceOnReadOnly();
    // A server dictionary also equals a plain dictionary of the same content.
    bool IsEqualClass(const TqmDictionaryItem* aItem) const override;
};

} // namespace qm
