#pragma once
// The per-cursor half of full-text indexing. Every table cursor of a table with full-text indexes owns
// one TqmFulltextCursorEngine, built from the table's TqmFulltextTableEngine. After the cursor has
// stored a record change and its ordinary keys, UpdateIndex runs, for every full-text index, a token
// pipeline over the old and the new record image, and each token index inserts or deletes only the
// difference between the distinct tokens of the two images.
//
// The token stream of one image: field extractor i -> its own filters -> the extractor hub (which
// stamps the token's field i) -> the hub's own filters -> the full-text index's filters -> the token
// index's own filters -> the unique-token container. Every container resets its source and drains it,
// so each token index runs the whole pipeline of its image again.
//
// Two kinds of token index are kept:
// - a main-index token index: an index of the table itself, one key (token, optional location) per
//   distinct token of a record, pointing to the record. It answers word and prefix searches: a cursor
//   switched to that index with a range whose both ends are the direct key of the searched text (u16
//   count, then the UTF-16 units), field count 1, partial length 0 for a whole token or the text's
//   length for a prefix. The searched text does not pass through the token filters.
// - a bit-array token index: keys (segment, token, optional field) of the full-text indices engine,
//   each pointing to a bit array (storage in qmseFulltextEngineTable.h) with one bit per document
//   number, the 32-bit value of the full-text index's location field: segment = location shr 19, bit =
//   location and 7FFFF hex. With the segment option the key (FFFF hex, token, field) holds the segments
//   in which the token occurs.
//
// The engines belong to one cursor and run on its thread, inside its operation; they keep record
// pointers only for one UpdateIndex. Every class is a registered engine found from its table engine's
// class name with "TableEngine" replaced by "CursorEngine".

#include "storage/qmseFulltextEngineBase.h"

#include "dictionary/qmsdDataDictionaryFulltext.h"
#include "foundation/qmllWideString.h"
#include "foundation/qmllWideStringList.h"
#include "platform/StringList.h"

#include <cstdint>
#include <vector>

namespace qm
{

QM_DECLARE_EXCEPTION(EqmFulltextIndexCursorEngineException, EqmBaseRegisterableEngineException)
QM_DECLARE_EXCEPTION(EqmBaseTokenSourceCursorEngineException, EqmBaseRegisterableEngineException)
QM_DECLARE_EXCEPTION(EqmFieldTokenExtractorCursorEngineException, EqmBaseTokenSourceCursorEngineException)
QM_DECLARE_EXCEPTION(EqmBaseTokenIndexCursorEngineException, EqmBaseRegisterableEngineException)
QM_DECLARE_EXCEPTION(EqmBitArrayTokenIndexCursorEngineException, EqmBaseTokenIndexCursorEngineException)
QM_DECLARE_EXCEPTION(EqmMainIndexTokenIndexCursorEngineException, EqmBaseTokenIndexCursorEngineException)

class TqmBaseBitArrayStorageHandlerTableEngine;
class TqmBaseIndexEngine;
class TqmBaseIndexPath;
class TqmBaseTokenExtractorTableEngine;
class TqmBaseTokenFilterTableEngine;
class TqmBaseTokenIndexTableEngine;
class TqmBitArrayTokenIndexTableEngine;
class TqmBitArrayTokenKeyEngine;
class TqmFieldDescriptor;
class TqmFieldTokenExtractorTableEngine;
class TqmFieldsDescriptor;
class TqmFulltextIndexTableEngine;
class TqmFulltextTableEngine;
class TqmMainIndexTokenIndexTableEngine;
class TqmBaseTokenSourceCursorEngine;
class TqmMainIndexTokenKeyEngine;
class TqmTokenExtractorHubTableEngine;
class TqmTokenFilterHubTableEngine;
class TqmTokenIndexHubTableEngine;

// ---------------------------------------------------------------------------------------------------
// Tokens

class IqmToken : public virtual IInterface
{
  public:
    virtual const TqmWideString& GetToken() = 0;
    // The gap to the previous token, as the separator filters set it.
    virtual int32_t GetDistance() = 0;
    // The position of the extractor that produced the token.
    virtual int16_t GetField() = 0;

  protected:
    ~IqmToken() = default;
};
using TqmTokenRef = TqmIntf<IqmToken>;

// Immutable: a filter that changes a token makes a new one.
class TqmToken : public TqmInterfacedObject, public IqmToken
{
  public:
    TqmToken(TqmWideString aToken, int32_t aDistance, int16_t aField)
        : tknToken(std::move(aToken)), tknDistance(aDistance), tknField(aField)
    {
    }
    static TqmTokenRef Make(TqmWideString aToken, int32_t aDistance, int16_t aField);

    int32_t _AddRef() override { return TqmInterfacedObject::_AddRef(); }
    int32_t _Release() override { return TqmInterfacedObject::_Release(); }
    const TqmWideString& GetToken() override { return tknToken; }
    int32_t GetDistance() override { return tknDistance; }
    int16_t GetField() override { return tknField; }

  private:
    const TqmWideString tknToken;
    const int32_t tknDistance;
    const int16_t tknField;
};

// The distinct tokens of one image: one sorted list for all fields (combined) and/or one per field,
// each list with the container's comparer and transformer (strings are stored transformed; equal ones
// once).
class TqmUniqueTokenContainer : public TqmObject
{
  public:
    TqmUniqueTokenContainer(TqmBaseTokenSourceCursorEngine* aTokenSource, TqmWideStringComparerRef aComparer,
                            TqmWideStringTransformerRef aTransformer, bool aCombined, bool aPerField);
    ~TqmUniqueTokenContainer() override;

    // Nil when not kept.
    TqmWideStringList* Combined() const { return utcCombined; }
    int32_t PerFieldCount() const { return int32_t(utcPerField.size()); }
    // Nil for a field without tokens.
    TqmWideStringList* PerField(int32_t aField) const { return utcPerField.at(size_t(aField)); }

  private:
    TqmWideStringList* NewList();
    void AddPerField(int16_t aField, const TqmWideString& aToken);

    TqmWideStringList* utcCombined = nullptr;
    std::vector<TqmWideStringList*> utcPerField;
    TqmWideStringComparerRef utcComparer;
    TqmWideStringTransformerRef utcTransformer;
};

// ---------------------------------------------------------------------------------------------------
// The cursor engine and its full-text indexes

class TqmFulltextIndexCursorEngine;

class TqmFulltextCursorEngine : public TqmBaseFulltextCursorEngine
{
    QM_CLASS(TqmFulltextCursorEngine)

  public:
    TqmFulltextCursorEngine(TqmBaseFulltextTableEngine* aTableEngine, TqmAbstractCursor* aCursor);
    ~TqmFulltextCursorEngine() override;

    // Each full-text index from the last to the first, stopping at the first failure; exceptions pass.
    uint32_t UpdateIndex(TqmBaseTransaction* aTrans, PqmByteArray aOldRecord, int64_t aOldRefNr,
                         PqmByteArray aNewRecord, int64_t aNewRefNr) override;

    TqmFulltextTableEngine* FulltextTableEngine() const { return ftceFulltextTableEngine; }
    TqmAbstractCursor* FulltextCursor() const { return ftceFulltextCursor; }
    const std::vector<TqmFulltextIndexCursorEngine*>& FulltextIndices() const { return ftceFulltextIndices; }
    // Named objects an engine may keep for the rest of the running UpdateIndex (nil when none); setting
    // nil removes and frees, setting another object frees the old one.
    TqmObject* ftceGetTempUpdateHelper(std::u16string_view aName);
    void ftceSetTempUpdateHelper(const std::u16string& aName, TqmObject* aObject);

  protected:
    virtual void CreateFulltextIndices();

  private:
    void FreeUpdateHelpers();

    TqmFulltextTableEngine* ftceFulltextTableEngine;
    TqmAbstractCursor* ftceFulltextCursor;
    std::vector<TqmFulltextIndexCursorEngine*> ftceFulltextIndices;
    TStringList* ftceUpdateHelpers = nullptr;
};

class TqmTokenExtractorHubCursorEngine;
class TqmTokenFilterHubCursorEngine;
class TqmTokenIndexHubCursorEngine;
class TqmBaseTokenExtractorCursorEngine;
class TqmBaseTokenFilterCursorEngine;
class TqmBaseTokenIndexCursorEngine;

class TqmFulltextIndexCursorEngine : public TqmBaseRegisterableEngine
{
    QM_CLASS(TqmFulltextIndexCursorEngine)

  public:
    // The pipeline: two extractor hubs and two filter hubs (old and new image) and the token-index hub.
    TqmFulltextIndexCursorEngine(TqmFulltextCursorEngine* aParent, TqmFulltextIndexTableEngine* aTableEngine);
    ~TqmFulltextIndexCursorEngine() override;
    // Unknown class: "Unknown FulltextIndex engine", 15503.
    static TqmFulltextIndexCursorEngine* CreateFor(TqmFulltextCursorEngine* aParent,
                                                   TqmFulltextIndexTableEngine* aTableEngine);

    virtual uint32_t UpdateIndex(TqmBaseTransaction* aTrans, PqmByteArray aOldRecord, int64_t aOldRefNr,
                                 PqmByteArray aNewRecord, int64_t aNewRefNr);

    TqmFulltextCursorEngine* ParentFulltextCursorEngine() const { return ficeParentFulltextCursorEngine; }
    TqmFulltextIndexTableEngine* FulltextIndexTableEngine() const { return ficeFulltextIndexTableEngine; }
    // -1 answers the hub itself.
    TqmBaseTokenExtractorCursorEngine* ficeGetTokenExtractorOld(int32_t aIndex) const;
    TqmBaseTokenExtractorCursorEngine* ficeGetTokenExtractorNew(int32_t aIndex) const;
    TqmBaseTokenFilterCursorEngine* ficeGetTokenFilterOld(int32_t aIndex) const;
    TqmBaseTokenFilterCursorEngine* ficeGetTokenFilterNew(int32_t aIndex) const;
    TqmBaseTokenIndexCursorEngine* ficeGetTokenIndex(int32_t aIndex) const;

  private:
    void FreeAll();

    TqmFulltextCursorEngine* ficeParentFulltextCursorEngine;
    TqmFulltextIndexTableEngine* ficeFulltextIndexTableEngine;
    TqmTokenExtractorHubCursorEngine* ficeTokenExtractorHubOld = nullptr;
    TqmTokenExtractorHubCursorEngine* ficeTokenExtractorHubNew = nullptr;
    TqmTokenFilterHubCursorEngine* ficeTokenFilterHubOld = nullptr;
    TqmTokenFilterHubCursorEngine* ficeTokenFilterHubNew = nullptr;
    TqmTokenIndexHubCursorEngine* ficeTokenIndexHub = nullptr;
};

// ---------------------------------------------------------------------------------------------------
// Token sources

class TqmBaseTokenSourceCursorEngine : public TqmBaseRegisterableEngine
{
    QM_CLASS(TqmBaseTokenSourceCursorEngine)

  public:
    explicit TqmBaseTokenSourceCursorEngine(TqmFulltextIndexCursorEngine* aParent)
        : btsceParentFulltextIndexCursorEngine(aParent)
    {
    }
    // Back to the first token of the image.
    virtual void Reset() {}
    // Nil at the end; the base gives nothing.
    virtual TqmTokenRef NextToken() { return nullptr; }

    TqmFulltextIndexCursorEngine* ParentFulltextIndexCursorEngine() const
    {
        return btsceParentFulltextIndexCursorEngine;
    }

  protected:
    TqmFulltextIndexCursorEngine* btsceParentFulltextIndexCursorEngine;
};

// Filters: each takes its tokens from the source before it.
class TqmBaseTokenFilterCursorEngine : public TqmBaseTokenSourceCursorEngine
{
    QM_CLASS(TqmBaseTokenFilterCursorEngine)

  public:
    TqmBaseTokenFilterCursorEngine(TqmFulltextIndexCursorEngine* aIndex, TqmTokenFilterHubCursorEngine* aHub,
                                   TqmBaseTokenFilterTableEngine* aTableEngine,
                                   TqmBaseTokenSourceCursorEngine* aSource);
    // A filter hub on its own over aSource.
    static TqmTokenFilterHubCursorEngine* CreateHub(TqmFulltextIndexCursorEngine* aIndex,
                                                    TqmTokenFilterHubTableEngine* aTableEngine,
                                                    TqmBaseTokenSourceCursorEngine* aSource);
    // An item of a hub over aSource. Unknown class: "Unknown TokenFilter engine", 15503.
    static TqmBaseTokenFilterCursorEngine* CreateFor(TqmTokenFilterHubCursorEngine* aParent,
                                                     TqmBaseTokenFilterTableEngine* aTableEngine,
                                                     TqmBaseTokenSourceCursorEngine* aSource);

    void Reset() override;
    TqmBaseTokenFilterTableEngine* TokenFilterTableEngine() const { return btfceTokenFilterTableEngine; }
    TqmBaseTokenSourceCursorEngine* TokenSource() const { return btfceTokenSource; }

  protected:
    TqmTokenFilterHubCursorEngine* btfceParentTokenFilterHubCursorEngine;
    TqmBaseTokenFilterTableEngine* btfceTokenFilterTableEngine;
    TqmBaseTokenSourceCursorEngine* btfceTokenSource;
};

class TqmTokenFilterHubCursorEngine : public TqmBaseTokenFilterCursorEngine
{
    QM_CLASS(TqmTokenFilterHubCursorEngine)

  public:
    TqmTokenFilterHubCursorEngine(TqmFulltextIndexCursorEngine* aIndex, TqmTokenFilterHubCursorEngine* aHub,
                                  TqmBaseTokenFilterTableEngine* aTableEngine,
                                  TqmBaseTokenSourceCursorEngine* aSource);
    ~TqmTokenFilterHubCursorEngine() override;

    void Reset() override;
    TqmTokenRef NextToken() override;
    // -1 answers the hub itself.
    TqmBaseTokenFilterCursorEngine* tfhceGetTokenFilter(int32_t aIndex);
    int32_t TokenFilterCount() const { return int32_t(tfhceTokenFilters.size()); }

  protected:
    virtual void CreateTokenFilters();

  private:
    TqmTokenFilterHubTableEngine* tfhceTokenFilterHubTableEngine;
    std::vector<TqmBaseTokenFilterCursorEngine*> tfhceTokenFilters;
    // The last filter of the chain, the hub's own source without filters.
    TqmBaseTokenSourceCursorEngine* tfhceTokenSource;
};

// Cuts tokens at separators: each word becomes a token; its distance grows to at least the separator
// distance where separators came before it.
class TqmBaseSeparatorTokenFilterCursorEngine : public TqmBaseTokenFilterCursorEngine
{
    QM_CLASS(TqmBaseSeparatorTokenFilterCursorEngine)

  public:
    TqmBaseSeparatorTokenFilterCursorEngine(TqmFulltextIndexCursorEngine* aIndex,
                                            TqmTokenFilterHubCursorEngine* aHub,
                                            TqmBaseTokenFilterTableEngine* aTableEngine,
                                            TqmBaseTokenSourceCursorEngine* aSource);
    void Reset() override;
    TqmTokenRef NextToken() override;
    virtual bool IsSeparator(char16_t aChar) = 0;

  private:
    TqmTokenRef bstfceInputToken;
    size_t bstfceInputPos = 0;
    int32_t bstfceNextDistance = 0;
    int32_t bstfceSeparatorDistance;
};

class TqmWideCharSeparatorTokenFilterCursorEngine : public TqmBaseSeparatorTokenFilterCursorEngine
{
    QM_CLASS(TqmWideCharSeparatorTokenFilterCursorEngine)

  public:
    TqmWideCharSeparatorTokenFilterCursorEngine(TqmFulltextIndexCursorEngine* aIndex,
                                                TqmTokenFilterHubCursorEngine* aHub,
                                                TqmBaseTokenFilterTableEngine* aTableEngine,
                                                TqmBaseTokenSourceCursorEngine* aSource);
    bool IsSeparator(char16_t aChar) override { return aChar == wcstfceSeparatorChar; }

  private:
    char16_t wcstfceSeparatorChar;
};

class TqmCategorySeparatorTokenFilterCursorEngine : public TqmBaseSeparatorTokenFilterCursorEngine
{
    QM_CLASS(TqmCategorySeparatorTokenFilterCursorEngine)

  public:
    TqmCategorySeparatorTokenFilterCursorEngine(TqmFulltextIndexCursorEngine* aIndex,
                                                TqmTokenFilterHubCursorEngine* aHub,
                                                TqmBaseTokenFilterTableEngine* aTableEngine,
                                                TqmBaseTokenSourceCursorEngine* aSource);
    bool IsSeparator(char16_t aChar) override;

  private:
    TqmCharacterCategories cstfceSeparatorCategories;
};

// Passes each token through a string transformer.
class TqmTransformerTokenFilterCursorEngine : public TqmBaseTokenFilterCursorEngine
{
    QM_CLASS(TqmTransformerTokenFilterCursorEngine)

  public:
    TqmTransformerTokenFilterCursorEngine(TqmFulltextIndexCursorEngine* aIndex,
                                          TqmTokenFilterHubCursorEngine* aHub,
                                          TqmBaseTokenFilterTableEngine* aTableEngine,
                                          TqmBaseTokenSourceCursorEngine* aSource,
                                          TqmWideStringTransformerRef aTransformer);
    TqmTokenRef NextToken() override;

  protected:
    TqmWideStringTransformerRef ttfceTransformer;
};

// The locale mappings (LCMapStringW flags) and the foldings (FoldStringW flags) choose only their
// transformer: the descriptor's flags, with the locale of its used locale descriptor.
#define QM_DECLARE_TRANSFORMER_TOKEN_FILTER_CURSOR_ENGINE(Name)                                              \
    class Name : public TqmTransformerTokenFilterCursorEngine                                                \
    {                                                                                                        \
        QM_CLASS(Name)                                                                                       \
                                                                                                             \
      public:                                                                                                \
        Name(TqmFulltextIndexCursorEngine* aIndex, TqmTokenFilterHubCursorEngine* aHub,                      \
             TqmBaseTokenFilterTableEngine* aTableEngine, TqmBaseTokenSourceCursorEngine* aSource);          \
    };

QM_DECLARE_TRANSFORMER_TOKEN_FILTER_CURSOR_ENGINE(TqmBaseLocaleMappingTokenFilterCursorEngine)
QM_DECLARE_TRANSFORMER_TOKEN_FILTER_CURSOR_ENGINE(TqmBaseFoldStringTokenFilterCursorEngine)

#undef QM_DECLARE_TRANSFORMER_TOKEN_FILTER_CURSOR_ENGINE

#define QM_DECLARE_DERIVED_TOKEN_FILTER_CURSOR_ENGINE(Name, Parent)                                          \
    class Name : public Parent                                                                               \
    {                                                                                                        \
        QM_CLASS(Name)                                                                                       \
                                                                                                             \
      public:                                                                                                \
        using Parent::Parent;                                                                                \
    };

QM_DECLARE_DERIVED_TOKEN_FILTER_CURSOR_ENGINE(TqmLowercaseLocaleMappingTokenFilterCursorEngine,
                                              TqmBaseLocaleMappingTokenFilterCursorEngine)
QM_DECLARE_DERIVED_TOKEN_FILTER_CURSOR_ENGINE(TqmUppercaseLocaleMappingTokenFilterCursorEngine,
                                              TqmBaseLocaleMappingTokenFilterCursorEngine)
QM_DECLARE_DERIVED_TOKEN_FILTER_CURSOR_ENGINE(TqmCustomLocaleMappingTokenFilterCursorEngine,
                                              TqmBaseLocaleMappingTokenFilterCursorEngine)
QM_DECLARE_DERIVED_TOKEN_FILTER_CURSOR_ENGINE(TqmPreComposeFoldStringTokenFilterCursorEngine,
                                              TqmBaseFoldStringTokenFilterCursorEngine)
QM_DECLARE_DERIVED_TOKEN_FILTER_CURSOR_ENGINE(TqmDecomposeFoldStringTokenFilterCursorEngine,
                                              TqmBaseFoldStringTokenFilterCursorEngine)
QM_DECLARE_DERIVED_TOKEN_FILTER_CURSOR_ENGINE(TqmCustomFoldStringTokenFilterCursorEngine,
                                              TqmBaseFoldStringTokenFilterCursorEngine)

#undef QM_DECLARE_DERIVED_TOKEN_FILTER_CURSOR_ENGINE

// Replaces patterns in each token, item by item.
class TqmStringReplaceTokenFilterCursorEngine : public TqmBaseTokenFilterCursorEngine
{
    QM_CLASS(TqmStringReplaceTokenFilterCursorEngine)

  public:
    TqmStringReplaceTokenFilterCursorEngine(TqmFulltextIndexCursorEngine* aIndex,
                                            TqmTokenFilterHubCursorEngine* aHub,
                                            TqmBaseTokenFilterTableEngine* aTableEngine,
                                            TqmBaseTokenSourceCursorEngine* aSource);
    TqmTokenRef NextToken() override;
    // The items applied to one text.
    static std::u16string Replace(const TqmStringReplaceTokenFilterItems& aItems, std::u16string aText);

  private:
    TqmStringReplaceTokenFilterItems srtfceItems;
};

// Extractors: the tokens of one record image.
class TqmBaseTokenExtractorCursorEngine : public TqmBaseTokenSourceCursorEngine
{
    QM_CLASS(TqmBaseTokenExtractorCursorEngine)

  public:
    // With a filter hub of its own (over a redirector to this extractor) when its table engine has one.
    TqmBaseTokenExtractorCursorEngine(TqmFulltextIndexCursorEngine* aIndex,
                                      TqmTokenExtractorHubCursorEngine* aHub,
                                      TqmBaseTokenExtractorTableEngine* aTableEngine);
    ~TqmBaseTokenExtractorCursorEngine() override;
    static TqmTokenExtractorHubCursorEngine* CreateHub(TqmFulltextIndexCursorEngine* aIndex,
                                                       TqmTokenExtractorHubTableEngine* aTableEngine);
    // Unknown class: "Unknown TokenExtractor engine", 15503.
    static TqmBaseTokenExtractorCursorEngine* CreateFor(TqmTokenExtractorHubCursorEngine* aParent,
                                                        TqmBaseTokenExtractorTableEngine* aTableEngine);

    // Through the own filters when there are any.
    void Reset() override;
    TqmTokenRef NextToken() override;
    // The image the tokens come from (nil: none), its reference number and whether BLOBs are read as
    // they were before the running change.
    virtual void Initialize(PqmByteArray aRecord, int64_t aRefNr, bool aReadOrg);
    virtual void ResetInternal() {}
    virtual TqmTokenRef NextTokenInternal() { return nullptr; }

    TqmBaseTokenExtractorTableEngine* TokenExtractorTableEngine() const
    {
        return bteceTokenExtractorTableEngine;
    }
    TqmTokenFilterHubCursorEngine* TokenFilterHub() const { return bteceTokenFilterHub; }

  protected:
    TqmTokenExtractorHubCursorEngine* bteceParentTokenExtractorHubCursorEngine;
    TqmBaseTokenExtractorTableEngine* bteceTokenExtractorTableEngine;
    TqmBaseTokenSourceCursorEngine* bteceTokenFilterHubSource = nullptr;
    TqmTokenFilterHubCursorEngine* bteceTokenFilterHub = nullptr;
};

// The head of an extractor's own filter chain: the extractor's tokens before its filters.
class TqmTokenExtractorSourceRedirectorCursorEngine : public TqmBaseTokenSourceCursorEngine
{
    QM_CLASS(TqmTokenExtractorSourceRedirectorCursorEngine)

  public:
    explicit TqmTokenExtractorSourceRedirectorCursorEngine(TqmBaseTokenExtractorCursorEngine* aParent);
    void Reset() override;
    TqmTokenRef NextToken() override;

  private:
    TqmBaseTokenExtractorCursorEngine* tesrceParent;
};

class TqmTokenExtractorHubCursorEngine : public TqmBaseTokenExtractorCursorEngine
{
    QM_CLASS(TqmTokenExtractorHubCursorEngine)

  public:
    TqmTokenExtractorHubCursorEngine(TqmFulltextIndexCursorEngine* aIndex,
                                     TqmTokenExtractorHubCursorEngine* aHub,
                                     TqmBaseTokenExtractorTableEngine* aTableEngine);
    ~TqmTokenExtractorHubCursorEngine() override;

    void Initialize(PqmByteArray aRecord, int64_t aRefNr, bool aReadOrg) override;
    void ResetInternal() override;
    // The tokens of every extractor in turn, each stamped with the extractor's position as its field.
    TqmTokenRef NextTokenInternal() override;
    // -1 answers the hub itself.
    TqmBaseTokenExtractorCursorEngine* tehceGetTokenExtractor(int32_t aIndex);
    int32_t TokenExtractorCount() const { return int32_t(tehceTokenExtractors.size()); }

  protected:
    virtual void CreateTokenExtractors();

  private:
    TqmTokenExtractorHubTableEngine* tehceTokenExtractorHubTableEngine;
    std::vector<TqmBaseTokenExtractorCursorEngine*> tehceTokenExtractors;
    int32_t tehceCurrentExtractor = 0;
};

// The whole value of one field as one token (distance 0, field 0). Text fields (8-bit in the storage
// code page of the field's locale, or widened byte by byte without one; UTF-16) and memo BLOBs (read
// through the owning cursor) give a token; a NULL or empty value and any other type give none.
class TqmFieldTokenExtractorCursorEngine : public TqmBaseTokenExtractorCursorEngine
{
    QM_CLASS(TqmFieldTokenExtractorCursorEngine)

  public:
    using TqmTokenMethod = bool (TqmFieldTokenExtractorCursorEngine::*)(TqmWideString& aToken);

    TqmFieldTokenExtractorCursorEngine(TqmFulltextIndexCursorEngine* aIndex,
                                       TqmTokenExtractorHubCursorEngine* aHub,
                                       TqmBaseTokenExtractorTableEngine* aTableEngine);
    void Initialize(PqmByteArray aRecord, int64_t aRefNr, bool aReadOrg) override;
    void ResetInternal() override { fteceUsed = false; }
    TqmTokenRef NextTokenInternal() override;

  private:
    const uint8_t* FieldBytes() const;
    bool fteceShortStringConvert(TqmWideString& aToken);
    bool fteceNullStringConvert(TqmWideString& aToken);
    bool fteceWideStringConvert(TqmWideString& aToken);
    bool fteceBlobMemoConvert(TqmWideString& aToken);
    bool fteceBlobWideMemoConvert(TqmWideString& aToken);
    // The BLOB's bytes through the owning cursor; False for no BLOB, an empty one or a failed read.
    bool ReadBlob(std::vector<uint8_t>& aBytes);
    // 8-bit text in the field's code page (widened byte by byte without one).
    void Widen(const char* aBytes, size_t aCount, const char16_t* aAction, TqmWideString& aToken);

    TqmFieldTokenExtractorTableEngine* fteceFieldTokenExtractorTableEngine;
    TqmFieldsDescriptor* fteceFieldsDescriptor = nullptr;
    TqmFieldDescriptor* fteceField = nullptr;
    int32_t fteceDistance = 0;
    int16_t fteceFieldNumber = 0;
    PqmByteArray fteceRecord = nullptr;
    bool fteceReadOrg = false;
    bool fteceUsed = false;
    TqmTokenMethod fteceFieldToToken = nullptr;
    uint16_t fteceCodepage = 0;
};

// ---------------------------------------------------------------------------------------------------
// Token indexes

class TqmBaseTokenIndexCursorEngine : public TqmBaseRegisterableEngine
{
    QM_CLASS(TqmBaseTokenIndexCursorEngine)

  public:
    // Each source wrapped in a filter hub of its own when the table engine has filters.
    TqmBaseTokenIndexCursorEngine(TqmFulltextIndexCursorEngine* aIndex, TqmTokenIndexHubCursorEngine* aHub,
                                  TqmBaseTokenIndexTableEngine* aTableEngine,
                                  TqmBaseTokenSourceCursorEngine* aTokenSourceOld,
                                  TqmBaseTokenSourceCursorEngine* aTokenSourceNew);
    ~TqmBaseTokenIndexCursorEngine() override;
    static TqmTokenIndexHubCursorEngine* CreateHub(TqmFulltextIndexCursorEngine* aIndex,
                                                   TqmTokenIndexHubTableEngine* aTableEngine,
                                                   TqmBaseTokenSourceCursorEngine* aTokenSourceOld,
                                                   TqmBaseTokenSourceCursorEngine* aTokenSourceNew);
    // Unknown class: "Unknown TokenIndex engine", 15503.
    static TqmBaseTokenIndexCursorEngine* CreateFor(TqmTokenIndexHubCursorEngine* aParent,
                                                    TqmBaseTokenIndexTableEngine* aTableEngine,
                                                    TqmBaseTokenSourceCursorEngine* aTokenSourceOld,
                                                    TqmBaseTokenSourceCursorEngine* aTokenSourceNew);

    // 12289 "bticeUpdateIndex is not supported by <class>" here.
    virtual uint32_t bticeUpdateIndex(TqmBaseTransaction* aTrans, PqmByteArray aOldRecord, int64_t aOldRefNr,
                                      PqmByteArray aNewRecord, int64_t aNewRefNr);

    TqmBaseTokenIndexTableEngine* TokenIndexTableEngine() const { return bticeTokenIndexTableEngine; }
    TqmBaseTokenSourceCursorEngine* TokenSourceOld() const { return bticeTokenSourceOld; }
    TqmBaseTokenSourceCursorEngine* TokenSourceNew() const { return bticeTokenSourceNew; }

  protected:
    TqmFulltextIndexCursorEngine* bticeParentFulltextIndexCursorEngine;
    TqmTokenIndexHubCursorEngine* bticeParentTokenIndexHubCursorEngine;
    TqmBaseTokenIndexTableEngine* bticeTokenIndexTableEngine;
    TqmTokenFilterHubCursorEngine* bticeTokenFilterHubOld = nullptr;
    TqmTokenFilterHubCursorEngine* bticeTokenFilterHubNew = nullptr;
    TqmBaseTokenSourceCursorEngine* bticeTokenSourceOld;
    TqmBaseTokenSourceCursorEngine* bticeTokenSourceNew;
};

class TqmTokenIndexHubCursorEngine : public TqmBaseTokenIndexCursorEngine
{
    QM_CLASS(TqmTokenIndexHubCursorEngine)

  public:
    TqmTokenIndexHubCursorEngine(TqmFulltextIndexCursorEngine* aIndex, TqmTokenIndexHubCursorEngine* aHub,
                                 TqmBaseTokenIndexTableEngine* aTableEngine,
                                 TqmBaseTokenSourceCursorEngine* aTokenSourceOld,
                                 TqmBaseTokenSourceCursorEngine* aTokenSourceNew);
    ~TqmTokenIndexHubCursorEngine() override;

    // Each item in order, stopping at the first failure.
    uint32_t bticeUpdateIndex(TqmBaseTransaction* aTrans, PqmByteArray aOldRecord, int64_t aOldRefNr,
                              PqmByteArray aNewRecord, int64_t aNewRefNr) override;
    // -1 answers the hub itself.
    TqmBaseTokenIndexCursorEngine* tihceGetTokenIndex(int32_t aIndex);
    int32_t TokenIndexCount() const { return int32_t(tihceTokenIndexs.size()); }

  protected:
    virtual void CreateTokenIndexes();

  private:
    TqmTokenIndexHubTableEngine* tihceTokenIndexHubTableEngine;
    std::vector<TqmBaseTokenIndexCursorEngine*> tihceTokenIndexs;
};

// Where one image's tokens go: its location (the document number) and its reference number.
struct TqmTokenPlace
{
    uint32_t Location = 0;
    int64_t RefNr = 0;
};

// Token indexes that keep the distinct tokens of each image and change only the difference.
class TqmBaseProcessingTokenIndexCursorEngine : public TqmBaseTokenIndexCursorEngine
{
    QM_CLASS(TqmBaseProcessingTokenIndexCursorEngine)

  public:
    using TqmBaseTokenIndexCursorEngine::TqmBaseTokenIndexCursorEngine;

    virtual uint32_t GetCompareFlags() { return 0; }
    virtual int32_t GetMaxTokenSize() = 0;
    // aField: the extractor's position, -1 for the tokens of all fields together.
    virtual void UpdateToken(TqmBaseTransaction* aTrans, const TqmWideString& aToken, bool aInsert,
                             const TqmTokenPlace& aPlace, int16_t aField) = 0;

    IqmWideStringComparer* Comparer() const { return bpticeComparer.get(); }
    IqmWideStringTransformer* Transformer() const { return bpticeTransformer.get(); }

  protected:
    // The comparer and transformer of the token index's locale; run by the subclass once its key
    // engines are known.
    void SetUpProcessing();
    TqmUniqueTokenContainer* NewContainer(TqmBaseTokenSourceCursorEngine* aSource, bool aCombined,
                                          bool aPerField);
    // The tokens only in the old container deleted at aOld, those only in the new one inserted at aNew.
    void ApplyDifference(TqmBaseTransaction* aTrans, const TqmUniqueTokenContainer& aOld,
                         const TqmUniqueTokenContainer& aNew, const TqmTokenPlace& aOldPlace,
                         const TqmTokenPlace& aNewPlace);
    // Every token of a container inserted or deleted.
    void ApplyAll(TqmBaseTransaction* aTrans, const TqmUniqueTokenContainer& aContainer, bool aInsert,
                  const TqmTokenPlace& aPlace);

    TqmWideStringComparerRef bpticeComparer;
    TqmWideStringTransformerRef bpticeTransformer;

  private:
    void ApplyLists(TqmBaseTransaction* aTrans, const TqmWideStringList* aOld, const TqmWideStringList* aNew,
                    const TqmTokenPlace& aOldPlace, const TqmTokenPlace& aNewPlace, int16_t aField);
};

class TqmBitArrayTokenIndexCursorEngine : public TqmBaseProcessingTokenIndexCursorEngine
{
    QM_CLASS(TqmBitArrayTokenIndexCursorEngine)

  public:
    TqmBitArrayTokenIndexCursorEngine(TqmFulltextIndexCursorEngine* aIndex,
                                      TqmTokenIndexHubCursorEngine* aHub,
                                      TqmBaseTokenIndexTableEngine* aTableEngine,
                                      TqmBaseTokenSourceCursorEngine* aTokenSourceOld,
                                      TqmBaseTokenSourceCursorEngine* aTokenSourceNew);
    ~TqmBitArrayTokenIndexCursorEngine() override;

    uint32_t bticeUpdateIndex(TqmBaseTransaction* aTrans, PqmByteArray aOldRecord, int64_t aOldRefNr,
                              PqmByteArray aNewRecord, int64_t aNewRefNr) override;
    int32_t GetMaxTokenSize() override;
    void UpdateToken(TqmBaseTransaction* aTrans, const TqmWideString& aToken, bool aInsert,
                     const TqmTokenPlace& aPlace, int16_t aField) override;

  private:
    // The location field's value; False when the image or its value is missing.
    bool LocationOf(PqmByteArray aRecord, uint32_t& aLocation) const;
    // One bit in the array of (aSegment, aToken, aField); True when the array came or went.
    bool ChangeBit(TqmBaseTransaction* aTrans, uint16_t aSegment, const TqmWideString& aToken, int16_t aField,
                   uint32_t aBit, bool aInsert);

    TqmBitArrayTokenIndexTableEngine* baticeBitArrayTokenIndexTableEngine;
    TqmBaseBitArrayStorageHandlerTableEngine* baticeBitArrayStorageHandlerTableEngine = nullptr;
    TqmBaseIndexEngine* baticeIndexEngine = nullptr;
    TqmBaseIndexEngine* baticeReverseIndexEngine = nullptr;
    TqmBitArrayTokenKeyEngine* baticeKeyEngine = nullptr;
    TqmBitArrayTokenKeyEngine* baticeReverseKeyEngine = nullptr;
    bool baticePerFieldIndex;
    bool baticePerLocationIndex;
    bool baticeSegmentIndex;
    TqmFieldsDescriptor* baticeFieldsDescriptor = nullptr;
    int32_t baticeLocationField = -1;
    PqmByteArray baticeKeyBuffer = nullptr;
    PqmByteArray baticeReverseKeyBuffer = nullptr;
    TqmBaseIndexPath* baticeIndexPath = nullptr;
    TqmBaseIndexPath* baticeReverseIndexPath = nullptr;
};

class TqmMainIndexTokenIndexCursorEngine : public TqmBaseProcessingTokenIndexCursorEngine
{
    QM_CLASS(TqmMainIndexTokenIndexCursorEngine)

  public:
    TqmMainIndexTokenIndexCursorEngine(TqmFulltextIndexCursorEngine* aIndex,
                                       TqmTokenIndexHubCursorEngine* aHub,
                                       TqmBaseTokenIndexTableEngine* aTableEngine,
                                       TqmBaseTokenSourceCursorEngine* aTokenSourceOld,
                                       TqmBaseTokenSourceCursorEngine* aTokenSourceNew);
    ~TqmMainIndexTokenIndexCursorEngine() override;

    uint32_t bticeUpdateIndex(TqmBaseTransaction* aTrans, PqmByteArray aOldRecord, int64_t aOldRefNr,
                              PqmByteArray aNewRecord, int64_t aNewRefNr) override;
    // NORM_IGNORECASE when the token index ignores case.
    uint32_t GetCompareFlags() override;
    int32_t GetMaxTokenSize() override;
    void UpdateToken(TqmBaseTransaction* aTrans, const TqmWideString& aToken, bool aInsert,
                     const TqmTokenPlace& aPlace, int16_t aField) override;

  private:
    // The image counts when it exists and passes the condition of a conditional index.
    bool Present(PqmByteArray aRecord, int64_t aRefNr) const;
    uint32_t LocationOf(PqmByteArray aRecord) const;

    TqmMainIndexTokenIndexTableEngine* miticeMainIndexTokenIndexTableEngine;
    TqmBaseIndexEngine* miticeIndexEngine;
    TqmMainIndexTokenKeyEngine* miticeKeyEngine = nullptr;
    PqmByteArray miticeKeyBuffer = nullptr;
    TqmBaseIndexPath* miticeIndexPath = nullptr;
    TqmFieldsDescriptor* miticeFieldsDescriptor = nullptr;
    int32_t miticeLocationField = -1;
};

// The unit's engines in their families, and out again (engine start and stop).
void qmRegisterFulltextCursorEngines();
void qmUnregisterFulltextCursorEngines();

} // namespace qm
