#pragma once
// The per-table half of full-text indexing: one TqmFulltextTableEngine per open table, mirroring the
// table's full-text descriptor as a tree of table engines (full-text indexes, their token extractors,
// token filters and token indexes, each hub with its items) that hold the descriptors, the shared
// storage and the per-table settings. The per-cursor engines that produce tokens and keep the indexes
// current are built from this tree; they refer to it without owning it. The tree lives as long as the
// shared table object; nothing in it changes after construction, so cursors of any thread read it
// without a lock. Every class is a registered engine found from its descriptor's class name with
// "Descriptor" replaced by "TableEngine".
//
// Bit-array storage: every (segment, token, field) key of a bit-array token index points to a BLOB of
// the full-text BLOB engine that holds one bit per document number, little-endian:
//   0   u32 count of set bits
//   4   bitmap: bit k is bit (k and 7) of byte 4 + (k shr 3)
// The bitmap is as long as the highest bit ever set needs and never shrinks; a BLOB whose count would
// drop to 0 is deleted instead. Bit operations read and write only the count and the one bitmap byte.

#include "storage/qmseFulltextEngineBase.h"

#include "platform/Stream.h"
#include "storage/qmsrIndexEngineBase.h"

#include <cstdint>
#include <vector>

namespace qm
{

QM_DECLARE_EXCEPTION(EqmFulltextIndexTableEngineException, EqmBaseRegisterableEngineException)
QM_DECLARE_EXCEPTION(EqmBaseTokenSourceTableEngineException, EqmBaseRegisterableEngineException)
QM_DECLARE_EXCEPTION(EqmBaseTokenExtractorTableEngineException, EqmBaseTokenSourceTableEngineException)
QM_DECLARE_EXCEPTION(EqmBaseTokenFilterTableEngineException, EqmBaseTokenSourceTableEngineException)
QM_DECLARE_EXCEPTION(EqmBaseTokenIndexTableEngineException, EqmBaseRegisterableEngineException)
QM_DECLARE_EXCEPTION(EqmBaseBitArrayStorageHandlerTableEngineException, EqmBaseRegisterableEngineException)
QM_DECLARE_EXCEPTION(EqmSimpleBitArrayStorageHandlerTableEngineException,
                     EqmBaseBitArrayStorageHandlerTableEngineException)

class TqmBaseBitArrayStorageHandlerDescriptor;
class TqmBaseBlobEngine;
class TqmBaseIndexEngine;
class TqmBaseTokenExtractorDescriptor;
class TqmBaseTokenFilterDescriptor;
class TqmBaseTokenIndexDescriptor;
class TqmBitArrayTokenIndexDescriptor;
class TqmFieldTokenExtractorDescriptor;
class TqmFulltextIndexDescriptor;
class TqmMainIndexTokenIndexDescriptor;
class TqmTokenExtractorHubDescriptor;
class TqmTokenFilterHubDescriptor;
class TqmTokenIndexHubDescriptor;

class TqmFulltextTableEngine;
class TqmFulltextIndexTableEngine;
class TqmBaseTokenExtractorTableEngine;
class TqmTokenExtractorHubTableEngine;
class TqmBaseTokenFilterTableEngine;
class TqmTokenFilterHubTableEngine;
class TqmBaseTokenIndexTableEngine;
class TqmTokenIndexHubTableEngine;
class TqmBitArrayTokenIndexTableEngine;
class TqmBaseBitArrayStorageHandlerTableEngine;

// Class records of the families: each constructor takes the full-text index the engine belongs to,
// the hub it is an item of (nil for a top hub), its descriptor and the building transaction.
using TqmFulltextIndexTableEngineClassInfo =
    TqmFactoryClassInfo<TqmFulltextIndexTableEngine, TqmFulltextTableEngine*, TqmFulltextIndexDescriptor*,
                        TqmBaseTransaction*>;
using TqmTokenExtractorTableEngineClassInfo =
    TqmFactoryClassInfo<TqmBaseTokenExtractorTableEngine, TqmFulltextIndexTableEngine*,
                        TqmTokenExtractorHubTableEngine*, TqmBaseTokenExtractorDescriptor*,
                        TqmBaseTransaction*>;
using TqmTokenFilterTableEngineClassInfo =
    TqmFactoryClassInfo<TqmBaseTokenFilterTableEngine, TqmFulltextIndexTableEngine*,
                        TqmTokenFilterHubTableEngine*, TqmBaseTokenFilterDescriptor*, TqmBaseTransaction*>;
using TqmTokenIndexTableEngineClassInfo =
    TqmFactoryClassInfo<TqmBaseTokenIndexTableEngine, TqmFulltextIndexTableEngine*,
                        TqmTokenIndexHubTableEngine*, TqmBaseTokenIndexDescriptor*, TqmBaseTransaction*>;
using TqmBitArrayStorageHandlerTableEngineClassInfo =
    TqmFactoryClassInfo<TqmBaseBitArrayStorageHandlerTableEngine, TqmBitArrayTokenIndexTableEngine*,
                        TqmBaseBitArrayStorageHandlerDescriptor*, TqmBaseTransaction*>;

// ---------------------------------------------------------------------------------------------------
// The table engine and its full-text indexes

class TqmFulltextTableEngine : public TqmBaseFulltextTableEngine
{
    QM_CLASS(TqmFulltextTableEngine)

  public:
    // Builds the token indices engine and the BLOB engine of the bit arrays over aFiles, then the
    // full-text indexes; a failure frees what was built.
    TqmFulltextTableEngine(TqmFulltextDescriptor* aDescriptor, const TqmBlockAccessList& aFiles,
                           TqmBaseIndicesEngine* aMainIndicesEngine, TqmBaseTransaction* aTrans);
    ~TqmFulltextTableEngine() override;

    TqmFulltextDescriptor* FulltextDescriptor() const { return ftteFulltextDescriptor; }
    const TqmBlockAccessList& Files() const { return ftteFiles; }
    TqmBaseIndicesEngine* MainIndicesEngine() const { return ftteMainIndicesEngine; }
    const std::vector<TqmFulltextIndexTableEngine*>& FulltextIndices() const { return ftteFulltextIndices; }
    TqmBaseIndicesEngine* IndicesEngine() const { return ftteIndicesEngine; }
    TqmBaseBlobEngine* BlobEngine() const { return ftteBlobEngine; }

  protected:
    virtual void CreateFulltextIndices(TqmBaseTransaction* aTrans);

  private:
    void FreeAll();

    TqmFulltextDescriptor* ftteFulltextDescriptor;
    TqmBlockAccessList ftteFiles;
    TqmBaseIndicesEngine* ftteMainIndicesEngine;
    std::vector<TqmFulltextIndexTableEngine*> ftteFulltextIndices;
    TqmBaseIndicesEngine* ftteIndicesEngine = nullptr;
    TqmBaseBlobEngine* ftteBlobEngine = nullptr;
};

class TqmFulltextIndexTableEngine : public TqmBaseRegisterableEngine
{
    QM_CLASS(TqmFulltextIndexTableEngine)

  public:
    TqmFulltextIndexTableEngine(TqmFulltextTableEngine* aParent, TqmFulltextIndexDescriptor* aDescriptor,
                                TqmBaseTransaction* aTrans);
    ~TqmFulltextIndexTableEngine() override;
    // Unknown class: "Unknown FulltextIndex engine", 15503.
    static TqmFulltextIndexTableEngine* CreateFor(TqmFulltextTableEngine* aParent,
                                                  TqmFulltextIndexDescriptor* aDescriptor,
                                                  TqmBaseTransaction* aTrans);

    TqmFulltextTableEngine* ParentFulltextTableEngine() const { return fiteParentFulltextTableEngine; }
    TqmFulltextIndexDescriptor* FulltextIndexDescriptor() const { return fiteFulltextIndexDescriptor; }
    // -1 answers the hub itself.
    TqmBaseTokenExtractorTableEngine* fiteGetTokenExtractor(int32_t aIndex) const;
    TqmBaseTokenFilterTableEngine* fiteGetTokenFilter(int32_t aIndex) const;
    TqmBaseTokenIndexTableEngine* fiteGetTokenIndex(int32_t aIndex) const;
    int32_t TokenExtractorCount() const;
    int32_t TokenFilterCount() const;
    int32_t TokenIndexCount() const;
    TqmTokenExtractorHubTableEngine* TokenExtractorHub() const { return fiteTokenExtractorHub; }
    TqmTokenFilterHubTableEngine* TokenFilterHub() const { return fiteTokenFilterHub; }
    TqmTokenIndexHubTableEngine* TokenIndexHub() const { return fiteTokenIndexHub; }

  private:
    void FreeAll();

    TqmFulltextTableEngine* fiteParentFulltextTableEngine;
    TqmFulltextIndexDescriptor* fiteFulltextIndexDescriptor;
    TqmTokenExtractorHubTableEngine* fiteTokenExtractorHub = nullptr;
    TqmTokenFilterHubTableEngine* fiteTokenFilterHub = nullptr;
    TqmTokenIndexHubTableEngine* fiteTokenIndexHub = nullptr;
};

// ---------------------------------------------------------------------------------------------------
// Token sources: extractors and filters

class TqmBaseTokenSourceTableEngine : public TqmBaseRegisterableEngine
{
    QM_CLASS(TqmBaseTokenSourceTableEngine)

  public:
    explicit TqmBaseTokenSourceTableEngine(TqmFulltextIndexTableEngine* aParent)
        : btsteParentFulltextIndexTableEngine(aParent)
    {
    }
    TqmFulltextIndexTableEngine* ParentFulltextIndexTableEngine() const
    {
        return btsteParentFulltextIndexTableEngine;
    }

  protected:
    TqmFulltextIndexTableEngine* btsteParentFulltextIndexTableEngine;
};

class TqmBaseTokenFilterTableEngine : public TqmBaseTokenSourceTableEngine
{
    QM_CLASS(TqmBaseTokenFilterTableEngine)

  public:
    TqmBaseTokenFilterTableEngine(TqmFulltextIndexTableEngine* aIndex, TqmTokenFilterHubTableEngine* aHub,
                                  TqmBaseTokenFilterDescriptor* aDescriptor, TqmBaseTransaction* aTrans);
    // A filter hub on its own (its index's, or an extractor's or a token index's own filters).
    static TqmBaseTokenFilterTableEngine* CreateFor(TqmFulltextIndexTableEngine* aParent,
                                                    TqmBaseTokenFilterDescriptor* aDescriptor,
                                                    TqmBaseTransaction* aTrans);
    // An item of a hub; the hub's full-text index is the item's.
    static TqmBaseTokenFilterTableEngine* CreateFor(TqmTokenFilterHubTableEngine* aParent,
                                                    TqmBaseTokenFilterDescriptor* aDescriptor,
                                                    TqmBaseTransaction* aTrans);

    TqmTokenFilterHubTableEngine* ParentTokenFilterHubTableEngine() const
    {
        return btfteParentTokenFilterHubTableEngine;
    }
    TqmBaseTokenFilterDescriptor* TokenFilterDescriptor() const { return btfteTokenFilterDescriptor; }

  protected:
    TqmTokenFilterHubTableEngine* btfteParentTokenFilterHubTableEngine;
    TqmBaseTokenFilterDescriptor* btfteTokenFilterDescriptor;
};

class TqmTokenFilterHubTableEngine : public TqmBaseTokenFilterTableEngine
{
    QM_CLASS(TqmTokenFilterHubTableEngine)

  public:
    TqmTokenFilterHubTableEngine(TqmFulltextIndexTableEngine* aIndex, TqmTokenFilterHubTableEngine* aHub,
                                 TqmBaseTokenFilterDescriptor* aDescriptor, TqmBaseTransaction* aTrans);
    ~TqmTokenFilterHubTableEngine() override;

    TqmTokenFilterHubDescriptor* TokenFilterHubDescriptor() const { return tfhteTokenFilterHubDescriptor; }
    // -1 answers the hub itself.
    TqmBaseTokenFilterTableEngine* tfhteGetTokenFilter(int32_t aIndex);
    int32_t TokenFilterCount() const { return int32_t(tfhteTokenFilters.size()); }

  private:
    TqmTokenFilterHubDescriptor* tfhteTokenFilterHubDescriptor;
    std::vector<TqmBaseTokenFilterTableEngine*> tfhteTokenFilters;
};

// The filters carry only their descriptors; the cursor engines do their work.
#define QM_DECLARE_TOKEN_FILTER_TABLE_ENGINE(Name, Parent)                                                   \
    class Name : public Parent                                                                               \
    {                                                                                                        \
        QM_CLASS(Name)                                                                                       \
                                                                                                             \
      public:                                                                                                \
        using Parent::Parent;                                                                                \
    };

QM_DECLARE_TOKEN_FILTER_TABLE_ENGINE(TqmBaseSeparatorTokenFilterTableEngine, TqmBaseTokenFilterTableEngine)
QM_DECLARE_TOKEN_FILTER_TABLE_ENGINE(TqmWideCharSeparatorTokenFilterTableEngine,
                                     TqmBaseSeparatorTokenFilterTableEngine)
QM_DECLARE_TOKEN_FILTER_TABLE_ENGINE(TqmCategorySeparatorTokenFilterTableEngine,
                                     TqmBaseSeparatorTokenFilterTableEngine)
QM_DECLARE_TOKEN_FILTER_TABLE_ENGINE(TqmBaseLocaleMappingTokenFilterTableEngine,
                                     TqmBaseTokenFilterTableEngine)
QM_DECLARE_TOKEN_FILTER_TABLE_ENGINE(TqmLowercaseLocaleMappingTokenFilterTableEngine,
                                     TqmBaseLocaleMappingTokenFilterTableEngine)
QM_DECLARE_TOKEN_FILTER_TABLE_ENGINE(TqmUppercaseLocaleMappingTokenFilterTableEngine,
                                     TqmBaseLocaleMappingTokenFilterTableEngine)
QM_DECLARE_TOKEN_FILTER_TABLE_ENGINE(TqmCustomLocaleMappingTokenFilterTableEngine,
                                     TqmBaseLocaleMappingTokenFilterTableEngine)
QM_DECLARE_TOKEN_FILTER_TABLE_ENGINE(TqmBaseFoldStringTokenFilterTableEngine, TqmBaseTokenFilterTableEngine)
QM_DECLARE_TOKEN_FILTER_TABLE_ENGINE(TqmPreComposeFoldStringTokenFilterTableEngine,
                                     TqmBaseFoldStringTokenFilterTableEngine)
QM_DECLARE_TOKEN_FILTER_TABLE_ENGINE(TqmDecomposeFoldStringTokenFilterTableEngine,
                                     TqmBaseFoldStringTokenFilterTableEngine)
QM_DECLARE_TOKEN_FILTER_TABLE_ENGINE(TqmCustomFoldStringTokenFilterTableEngine,
                                     TqmBaseFoldStringTokenFilterTableEngine)
QM_DECLARE_TOKEN_FILTER_TABLE_ENGINE(TqmStringReplaceTokenFilterTableEngine, TqmBaseTokenFilterTableEngine)

#undef QM_DECLARE_TOKEN_FILTER_TABLE_ENGINE

class TqmBaseTokenExtractorTableEngine : public TqmBaseTokenSourceTableEngine
{
    QM_CLASS(TqmBaseTokenExtractorTableEngine)

  public:
    // With its own filter hub when the descriptor's hub holds a filter.
    TqmBaseTokenExtractorTableEngine(TqmFulltextIndexTableEngine* aIndex,
                                     TqmTokenExtractorHubTableEngine* aHub,
                                     TqmBaseTokenExtractorDescriptor* aDescriptor,
                                     TqmBaseTransaction* aTrans);
    ~TqmBaseTokenExtractorTableEngine() override;
    static TqmBaseTokenExtractorTableEngine* CreateFor(TqmFulltextIndexTableEngine* aParent,
                                                       TqmBaseTokenExtractorDescriptor* aDescriptor,
                                                       TqmBaseTransaction* aTrans);
    static TqmBaseTokenExtractorTableEngine* CreateFor(TqmTokenExtractorHubTableEngine* aParent,
                                                       TqmBaseTokenExtractorDescriptor* aDescriptor,
                                                       TqmBaseTransaction* aTrans);

    TqmTokenExtractorHubTableEngine* ParentTokenExtractorHubTableEngine() const
    {
        return bteteParentTokenExtractorHubTableEngine;
    }
    TqmBaseTokenExtractorDescriptor* TokenExtractorDescriptor() const
    {
        return bteteTokenExtractorDescriptor;
    }
    // Nil without own filters.
    TqmTokenFilterHubTableEngine* TokenFilterHub() const { return bteteTokenFilterHub; }
    // -1: the hub; nil without one.
    TqmBaseTokenFilterTableEngine* bteteGetTokenFilter(int32_t aIndex) const;

  protected:
    TqmTokenExtractorHubTableEngine* bteteParentTokenExtractorHubTableEngine;
    TqmBaseTokenExtractorDescriptor* bteteTokenExtractorDescriptor;
    TqmTokenFilterHubTableEngine* bteteTokenFilterHub = nullptr;
};

class TqmTokenExtractorHubTableEngine : public TqmBaseTokenExtractorTableEngine
{
    QM_CLASS(TqmTokenExtractorHubTableEngine)

  public:
    TqmTokenExtractorHubTableEngine(TqmFulltextIndexTableEngine* aIndex,
                                    TqmTokenExtractorHubTableEngine* aHub,
                                    TqmBaseTokenExtractorDescriptor* aDescriptor, TqmBaseTransaction* aTrans);
    ~TqmTokenExtractorHubTableEngine() override;

    TqmTokenExtractorHubDescriptor* TokenExtractorHubDescriptor() const
    {
        return tehteTokenExtractorHubDescriptor;
    }
    // -1 answers the hub itself.
    TqmBaseTokenExtractorTableEngine* tehteGetTokenExtractor(int32_t aIndex);
    int32_t TokenExtractorCount() const { return int32_t(tehteTokenExtractors.size()); }

  private:
    TqmTokenExtractorHubDescriptor* tehteTokenExtractorHubDescriptor;
    std::vector<TqmBaseTokenExtractorTableEngine*> tehteTokenExtractors;
};

class TqmFieldTokenExtractorTableEngine : public TqmBaseTokenExtractorTableEngine
{
    QM_CLASS(TqmFieldTokenExtractorTableEngine)

  public:
    TqmFieldTokenExtractorTableEngine(TqmFulltextIndexTableEngine* aIndex,
                                      TqmTokenExtractorHubTableEngine* aHub,
                                      TqmBaseTokenExtractorDescriptor* aDescriptor,
                                      TqmBaseTransaction* aTrans);
    TqmFieldTokenExtractorDescriptor* FieldTokenExtractorDescriptor() const
    {
        return fteteFieldTokenExtractorDescriptor;
    }

  private:
    TqmFieldTokenExtractorDescriptor* fteteFieldTokenExtractorDescriptor;
};

// ---------------------------------------------------------------------------------------------------
// Token indexes

class TqmBaseTokenIndexTableEngine : public TqmBaseRegisterableEngine
{
    QM_CLASS(TqmBaseTokenIndexTableEngine)

  public:
    TqmBaseTokenIndexTableEngine(TqmFulltextIndexTableEngine* aIndex, TqmTokenIndexHubTableEngine* aHub,
                                 TqmBaseTokenIndexDescriptor* aDescriptor, TqmBaseTransaction* aTrans);
    ~TqmBaseTokenIndexTableEngine() override;
    static TqmBaseTokenIndexTableEngine* CreateFor(TqmFulltextIndexTableEngine* aParent,
                                                   TqmBaseTokenIndexDescriptor* aDescriptor,
                                                   TqmBaseTransaction* aTrans);
    static TqmBaseTokenIndexTableEngine* CreateFor(TqmTokenIndexHubTableEngine* aParent,
                                                   TqmBaseTokenIndexDescriptor* aDescriptor,
                                                   TqmBaseTransaction* aTrans);

    TqmFulltextIndexTableEngine* ParentFulltextIndexTableEngine() const
    {
        return btiteParentFulltextIndexTableEngine;
    }
    TqmTokenIndexHubTableEngine* ParentTokenIndexHubTableEngine() const
    {
        return btiteParentTokenIndexHubTableEngine;
    }
    TqmBaseTokenIndexDescriptor* TokenIndexDescriptor() const { return btiteTokenIndexDescriptor; }
    // Nil without own filters.
    TqmTokenFilterHubTableEngine* TokenFilterHub() const { return btiteTokenFilterHub; }
    TqmBaseTokenFilterTableEngine* btiteGetTokenFilter(int32_t aIndex) const;
    int32_t TokenFilterCount() const;

  protected:
    TqmFulltextIndexTableEngine* btiteParentFulltextIndexTableEngine;
    TqmTokenIndexHubTableEngine* btiteParentTokenIndexHubTableEngine;
    TqmBaseTokenIndexDescriptor* btiteTokenIndexDescriptor;
    TqmTokenFilterHubTableEngine* btiteTokenFilterHub = nullptr;
};

class TqmTokenIndexHubTableEngine : public TqmBaseTokenIndexTableEngine
{
    QM_CLASS(TqmTokenIndexHubTableEngine)

  public:
    TqmTokenIndexHubTableEngine(TqmFulltextIndexTableEngine* aIndex, TqmTokenIndexHubTableEngine* aHub,
                                TqmBaseTokenIndexDescriptor* aDescriptor, TqmBaseTransaction* aTrans);
    ~TqmTokenIndexHubTableEngine() override;

    TqmTokenIndexHubDescriptor* TokenIndexHubDescriptor() const { return tihteTokenIndexHubDescriptor; }
    // -1 answers the hub itself.
    TqmBaseTokenIndexTableEngine* tihteGetTokenIndex(int32_t aIndex);
    int32_t TokenIndexCount() const { return int32_t(tihteTokenIndexs.size()); }

  private:
    TqmTokenIndexHubDescriptor* tihteTokenIndexHubDescriptor;
    std::vector<TqmBaseTokenIndexTableEngine*> tihteTokenIndexs;
};

// Tokens in B*-tree indexes of the full-text indices engine, each key pointing to a bit array.
class TqmBitArrayTokenIndexTableEngine : public TqmBaseTokenIndexTableEngine
{
    QM_CLASS(TqmBitArrayTokenIndexTableEngine)

  public:
    TqmBitArrayTokenIndexTableEngine(TqmFulltextIndexTableEngine* aIndex, TqmTokenIndexHubTableEngine* aHub,
                                     TqmBaseTokenIndexDescriptor* aDescriptor, TqmBaseTransaction* aTrans);
    ~TqmBitArrayTokenIndexTableEngine() override;

    TqmBitArrayTokenIndexDescriptor* BitArrayTokenIndexDescriptor() const
    {
        return batiteBitArrayTokenIndexDescriptor;
    }
    // Nil without storage handler descriptor.
    TqmBaseBitArrayStorageHandlerTableEngine* BitArrayStorageHandlerTableEngine() const
    {
        return batiteBitArrayStorageHandlerTableEngine;
    }
    // Either may be nil.
    TqmBaseIndexEngine* IndexEngine() const { return batiteIndexEngine; }
    TqmBaseIndexEngine* ReverseIndexEngine() const { return batiteReverseIndexEngine; }

  private:
    TqmBitArrayTokenIndexDescriptor* batiteBitArrayTokenIndexDescriptor;
    TqmBaseBitArrayStorageHandlerTableEngine* batiteBitArrayStorageHandlerTableEngine = nullptr;
    TqmBaseIndexEngine* batiteIndexEngine = nullptr;
    TqmBaseIndexEngine* batiteReverseIndexEngine = nullptr;
};

// Tokens in an index of the table itself, pointing to the records.
class TqmMainIndexTokenIndexTableEngine : public TqmBaseTokenIndexTableEngine
{
    QM_CLASS(TqmMainIndexTokenIndexTableEngine)

  public:
    // The main index numbered by the descriptor must exist in the table's indices engine (9997).
    TqmMainIndexTokenIndexTableEngine(TqmFulltextIndexTableEngine* aIndex, TqmTokenIndexHubTableEngine* aHub,
                                      TqmBaseTokenIndexDescriptor* aDescriptor, TqmBaseTransaction* aTrans);

    TqmMainIndexTokenIndexDescriptor* MainIndexTokenIndexDescriptor() const
    {
        return mititeMainIndexTokenIndexDescriptor;
    }
    TqmBaseIndexEngine* MainIndexEngine() const { return mititeMainIndexEngine; }

  private:
    TqmMainIndexTokenIndexDescriptor* mititeMainIndexTokenIndexDescriptor;
    TqmBaseIndexEngine* mititeMainIndexEngine = nullptr;
};

// ---------------------------------------------------------------------------------------------------
// Bit-array storage

class TqmBaseBitArrayStorageHandlerTableEngine : public TqmBaseRegisterableEngine
{
    QM_CLASS(TqmBaseBitArrayStorageHandlerTableEngine)

  public:
    TqmBaseBitArrayStorageHandlerTableEngine(TqmBitArrayTokenIndexTableEngine* aParent,
                                             TqmBaseBitArrayStorageHandlerDescriptor* aDescriptor,
                                             TqmBaseTransaction*)
        : bbashBitArrayStorageHandlerDescriptor(aDescriptor),
          bbashParentBitArrayTokenIndexTableEngine(aParent)
    {
    }
    // Nil for a nil descriptor; unknown class: "Unknown BitArrayStorageHandler engine", 15503.
    static TqmBaseBitArrayStorageHandlerTableEngine*
    CreateFor(TqmBitArrayTokenIndexTableEngine* aParent, TqmBaseBitArrayStorageHandlerDescriptor* aDescriptor,
              TqmBaseTransaction* aTrans);

    // aRefNr is the BLOB number of a bit array. A bit already set raises 9729.
    virtual void SetBit(TqmBaseTransaction* aTrans, int64_t aRefNr, uint32_t aBit) = 0;
    // True when the array went away with its last bit. A bit that is not set (or lies beyond the
    // bitmap) raises 9729 and changes nothing.
    virtual bool ClearBit(TqmBaseTransaction* aTrans, int64_t aRefNr, uint32_t aBit) = 0;
    // A new array holding aBit alone; its BLOB number.
    virtual int64_t CreateNew(TqmBaseTransaction* aTrans, uint32_t aBit) = 0;

    TqmBaseBitArrayStorageHandlerDescriptor* BitArrayStorageHandlerDescriptor() const
    {
        return bbashBitArrayStorageHandlerDescriptor;
    }
    TqmBitArrayTokenIndexTableEngine* ParentBitArrayTokenIndexTableEngine() const
    {
        return bbashParentBitArrayTokenIndexTableEngine;
    }

  protected:
    TqmBaseBitArrayStorageHandlerDescriptor* bbashBitArrayStorageHandlerDescriptor;
    TqmBitArrayTokenIndexTableEngine* bbashParentBitArrayTokenIndexTableEngine;
};

// Bit arrays as BLOBs of the full-text table engine's BLOB engine.
class TqmSimpleBitArrayStorageHandlerTableEngine : public TqmBaseBitArrayStorageHandlerTableEngine
{
    QM_CLASS(TqmSimpleBitArrayStorageHandlerTableEngine)

  public:
    // The full-text descriptor must carry BLOB storage (10004).
    TqmSimpleBitArrayStorageHandlerTableEngine(TqmBitArrayTokenIndexTableEngine* aParent,
                                               TqmBaseBitArrayStorageHandlerDescriptor* aDescriptor,
                                               TqmBaseTransaction* aTrans);

    void SetBit(TqmBaseTransaction* aTrans, int64_t aRefNr, uint32_t aBit) override;
    bool ClearBit(TqmBaseTransaction* aTrans, int64_t aRefNr, uint32_t aBit) override;
    int64_t CreateNew(TqmBaseTransaction* aTrans, uint32_t aBit) override;

  private:
    // The BLOB's length, at least the count's 4 bytes (else 9729).
    uint32_t Length(TqmBaseTransaction* aTrans, int64_t aRefNr);
    uint32_t ReadCount(TqmBaseTransaction* aTrans, int64_t aRefNr);
    uint8_t ReadByte(TqmBaseTransaction* aTrans, int64_t aRefNr, uint32_t aOffset);
    void WriteCount(TqmBaseTransaction* aTrans, int64_t aRefNr, uint32_t aCount);
    // aCount zero bytes at aOffset.
    void WriteZeros(TqmBaseTransaction* aTrans, int64_t aRefNr, uint32_t aOffset, uint32_t aCount);

    TqmBaseBlobEngine* sbashBlobEngine;
};

// One-value sinks of a BLOB read: the 4-byte count and one bitmap byte, kept on the stack so that a
// bit operation allocates nothing. A read may hand the value over in pieces; more bytes than the value
// holds fail an assertion.
class TqmCountStream : public TStream
{
  public:
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void* aBuffer, int64_t aCount) override;
    int64_t Seek(int64_t, int) override { return csFilled; }
    bool Complete() const { return csFilled == sizeof csCount; }

    uint32_t csCount = 0;

  private:
    int64_t csFilled = 0;
};

class TqmCurrentByteStream : public TStream
{
  public:
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void* aBuffer, int64_t aCount) override;
    int64_t Seek(int64_t, int) override { return cbsFilled; }
    bool Complete() const { return cbsFilled == 1; }

    uint8_t cbsCurrentByte = 0;

  private:
    int64_t cbsFilled = 0;
};

// The unit's engines in their families, and out again (storage start and stop; the families'
// registries go with their last engine).
void qmRegisterFulltextTableEngines();
void qmUnregisterFulltextTableEngines();

} // namespace qm
