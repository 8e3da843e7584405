#pragma once
// The BLOB and memo mappers: values whose source or target is a BLOB field (Blob, BlobMemo,
// BlobGraphic, BlobWideMemo). A BLOB field's bytes in a record image hold only its BLOB number (Int64,
// 0: no BLOB); the contents are reached through the cursors the mapping was created with, so these
// classes serve a pair only when the cursors of its BLOB fields are given.
//
// BLOB to BLOB copies the bytes, except between memos: a memo of one code page into a memo of another
// is decoded and encoded again, a memo into a wide memo is decoded (UTF-16 bytes, two per character),
// a wide memo into a memo is encoded. Text fields become new BLOBs (8-bit text converted for a memo of
// another code page or a wide memo); BLOB contents become text through the text-to-text mappers, as a
// zero-terminated text that counts as longer than any target.
//
// A value with nothing in it (BLOB number 0, an empty BLOB, an empty text or an empty conversion)
// answers "no value" in both behaviours: the caller stores the target's default or NULL, as it does
// for an empty BLOB anywhere. A cursor's failing BLOB operation answers its code; a failing write
// leaves no new BLOB behind. Code-page conversions the converter refuses raise its error.

#include "conversion/qmsdFieldMapperBase.h"
#include "conversion/qmsdFieldMapperText.h"

#include <string>
#include <string_view>

namespace qm
{

class TqmBlobMapper : public TqmBaseFieldMapper
{
    QM_CLASS(TqmBlobMapper)

  public:
    // Offers the class's instance when both types are BLOB or text types and the BLOB fields' cursors
    // are given; nothing otherwise.
    static TqmBaseFieldMapper* ProvideMapper(const TqmMapperRequest& aRequest, TqmMappingMethod& aMapper);

    // Assigns the copying routine; the subclasses assign their own.
    TqmBlobMapper(const TqmMapperRequest& aRequest, TqmMappingMethod& aMapper);

    // The source's BLOB whole (at most aMaxLength bytes): 0 with its bytes, "no value" for number 0 or
    // an empty BLOB, or the cursor's code.
    uint32_t ReadSource(const void* aSource, std::string& aBytes, uint32_t aMaxLength = UINT32_MAX) const;
    // A new BLOB of the target holding aBytes, its number stored in the target field (0 when none was
    // made): 0, "no value" for no bytes, or the cursor's code.
    uint32_t WriteTarget(void* aTarget, std::string_view aBytes) const;
    // ReadSource, the conversion of the bytes, WriteTarget.
    template <class C, std::string (C::*Conversion)(const std::string&) const>
    uint32_t Convert(const void* aSource, void* aTarget) const
    {
        std::string bytes;
        if (const uint32_t result = ReadSource(aSource, bytes))
        {
            WriteTarget(aTarget, {});
            return result;
        }
        return WriteTarget(aTarget, (static_cast<const C*>(this)->*Conversion)(bytes));
    }

  protected:
    // The source's BLOB copied into a new BLOB of the target.
    uint32_t Copy(const void* aSource, void* aTarget) const;

    TqmAbstractCursor* bmSourceCursor;
    TqmAbstractCursor* bmTargetCursor;
    TqmFieldDescriptor* bmSourceField;
    TqmFieldDescriptor* bmTargetField;
};

// A memo into a memo: re-encoded between two code pages, copied otherwise.
class TqmBlobMemoToBlobMemoMapper : public TqmBlobMapper
{
    QM_CLASS(TqmBlobMemoToBlobMemoMapper)

  public:
    TqmBlobMemoToBlobMemoMapper(const TqmMapperRequest& aRequest, TqmMappingMethod& aMapper);

  private:
    std::string Reencoded(const std::string& aBytes) const;
    uint16_t mtmSourceCodepage;
    uint16_t mtmTargetCodepage;
};

// A memo decoded into a wide memo.
class TqmBlobMemoToBlobWideMemoMapper : public TqmBlobMapper
{
    QM_CLASS(TqmBlobMemoToBlobWideMemoMapper)

  public:
    TqmBlobMemoToBlobWideMemoMapper(const TqmMapperRequest& aRequest, TqmMappingMethod& aMapper);

  private:
    std::string Decoded(const std::string& aBytes) const;
    uint16_t mtwSourceCodepage;
};

// A wide memo encoded into a memo.
class TqmBlobWideMemoToBlobMemoMapper : public TqmBlobMapper
{
    QM_CLASS(TqmBlobWideMemoToBlobMemoMapper)

  public:
    TqmBlobWideMemoToBlobMemoMapper(const TqmMapperRequest& aRequest, TqmMappingMethod& aMapper);

  private:
    std::string Encoded(const std::string& aBytes) const;
    uint16_t wtmTargetCodepage;
};

// A text field's value into a new BLOB: its bytes for a Blob or BlobGraphic, text of the target's code
// page for a memo, UTF-16 for a wide memo; 8-bit text is read in the source's code page.
class TqmTextToBlobMapper : public TqmBlobMapper
{
    QM_CLASS(TqmTextToBlobMapper)

  public:
    TqmTextToBlobMapper(const TqmMapperRequest& aRequest, TqmMappingMethod& aMapper);

  private:
    uint32_t ToBlob(const void* aSource, void* aTarget) const;
    std::string BytesOf(const void* aSource) const;

    TqmTextSource fSource;
    TqmFieldType fTargetType;
    uint16_t fTargetCodepage;
};

#define QM_DECLARE_BLOB_MAPPER(Name, Parent)                                                                 \
    class Name : public Parent                                                                               \
    {                                                                                                        \
        QM_CLASS(Name)                                                                                       \
                                                                                                             \
      public:                                                                                                \
        Name(const TqmMapperRequest& aRequest, TqmMappingMethod& aMapper);                                   \
    };

QM_DECLARE_BLOB_MAPPER(TqmNullStringToBlobMapper, TqmTextToBlobMapper)
QM_DECLARE_BLOB_MAPPER(TqmShortStringToBlobMapper, TqmTextToBlobMapper)
QM_DECLARE_BLOB_MAPPER(TqmWideStringToBlobMapper, TqmTextToBlobMapper)

// BLOB contents into a text field through the text-to-text mapper the instance owns
// (qmCreateBlobTextMapper), which cuts or refuses as it does for text.
class TqmBlobTextMapper : public TqmBlobMapper
{
    QM_CLASS(TqmBlobTextMapper)

  public:
    TqmBlobTextMapper(const TqmMapperRequest& aRequest, TqmMappingMethod& aMapper);
    ~TqmBlobTextMapper() override;

  private:
    uint32_t ToText(const void* aSource, void* aTarget) const;

    TqmBaseFieldMapper* fTextMapper = nullptr;
    TqmMappingMethod fTextMethod;
};

QM_DECLARE_BLOB_MAPPER(TqmBlobToNullStringMapper, TqmBlobTextMapper)
QM_DECLARE_BLOB_MAPPER(TqmBlobToShortStringMapper, TqmBlobTextMapper)
QM_DECLARE_BLOB_MAPPER(TqmBlobToWideStringMapper, TqmBlobTextMapper)
QM_DECLARE_BLOB_MAPPER(TqmBlobWideMemoToAnsiStringMapper, TqmBlobTextMapper)
QM_DECLARE_BLOB_MAPPER(TqmBlobWideMemoToWideStringMapper, TqmBlobTextMapper)

#undef QM_DECLARE_BLOB_MAPPER

// Start and stop of the BLOB mappers, reference-counted: the first start registers their 40 pairs, the
// last stop removes them.
void qmStartBlobFieldMappers();
void qmStopBlobFieldMappers();

} // namespace qm
