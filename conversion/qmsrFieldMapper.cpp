/*
 * Moves values between BLOB fields, and between BLOB and text fields, by turning a field pair into
 * a mapper object with a bound method. A request first passes the type and cursor check; the
 * constructor then chooses the method that runs for each value. That method works on the fields'
 * bytes and reaches BLOB contents by number through the cursors. Base constructors run first, so a
 * subclass either overwrites the copying method or keeps it by assigning nothing. The pair table
 * at the end decides which class serves which types.
 */
#include "conversion/qmsrFieldMapper.h"

#include "conversion/qmsdFieldMapper.h"
#include "conversion/qmsdFieldMapperRules.h"
#include "conversion/qmsdFieldMapperText.h"
#include "conversion/qmsrFieldMapperCursor.h"
#include "dictionary/qmsdFieldDescriptor.h"
#include "foundation/qmllWideString.h"

#include "foundation/qmllLockedFuncs.h"

namespace qm
{

namespace
{

// Text types are included because either side may be text. Two text types would pass this test as
// well, but the pair table lists no such pair.
constexpr TqmFieldTypes kBlobOrTextTypes{qmtBlob,        qmtBlobMemo,   qmtBlobGraphic, qmtBlobWideMemo,
                                         qmtShortString, qmtNullString, qmtWideString};

// Both types are BLOB or text types, and every BLOB side has its cursor.
bool Serves(const TqmMapperRequest& aRequest)
{
    const TqmFieldType source = aRequest.SourceField->FieldType();
    const TqmFieldType target = aRequest.TargetField->FieldType();
    if (!kBlobOrTextTypes.Contains(source) || !kBlobOrTextTypes.Contains(target)) return false;
    // A cursor is demanded only on a BLOB side: a ShortString into a BlobMemo needs the target
    // cursor and no source cursor.
    if (qmBlobFieldTypes.Contains(source) && !aRequest.SourceCursor) return false;
    return !qmBlobFieldTypes.Contains(target) || aRequest.TargetCursor;
}

// The class's virtual constructor, behind its class record.
template <class C>
TqmBaseFieldMapper* ProvideBlobMapper(const TqmMapperRequest& aRequest, TqmMappingMethod& aMapper)
{
    // Cleared first, so a refusal leaves no method from an earlier request behind.
    aMapper.Clear();
    if (!Serves(aRequest)) return nullptr;
    // The constructor fills aMapper with a method bound to the new object, so that method may be
    // called only while the object lives.
    return qmNew<C>(aRequest, aMapper);
}

std::string BytesOf(const std::vector<uint8_t>& aBytes)
{
    // The iterator range keeps zero bytes inside the data; a conversion from a C string would stop
    // at the first one.
    return std::string(aBytes.begin(), aBytes.end());
}

std::string Utf16BytesOf(std::u16string_view aText)
{
    // The length is in bytes, two per unit, in the machine's own byte order: 3 units give 6 bytes.
    return std::string(reinterpret_cast<const char*>(aText.data()), aText.size() * 2);
}

// The text of a wide memo's bytes: every whole UTF-16 unit.
std::u16string WideTextOf(const std::string& aBytes)
{
    // Integer division drops an odd last byte: 7 bytes give 3 units, and the copy below takes 6
    // bytes.
    std::u16string text(aBytes.size() / 2, u'\0');
    std::memcpy(text.data(), aBytes.data(), text.size() * 2);
    return text;
}

std::u16string DecodedText(std::string_view aBytes, uint16_t aCodePage)
{
    std::u16string text;
    qmStringToWideString(aBytes, aCodePage, text);
    return text;
}

std::string EncodedText(std::u16string_view aText, uint16_t aCodePage)
{
    std::vector<uint8_t> bytes;
    qmWideStringToBytes(aText, aCodePage, bytes);
    return BytesOf(bytes);
}

// Code pages that both exist and differ: the text must be converted between them.
bool Converts(uint16_t aSourceCodePage, uint16_t aTargetCodePage)
{
    // Code page 0 stands for none. 1252 to 1250 converts; 1252 to 1252 and 0 to 1252 do not.
    return aSourceCodePage != 0 && aTargetCodePage != 0 && aSourceCodePage != aTargetCodePage;
}

} // namespace

// Puts ProvideBlobMapper for the named class into its class record, so creation through the record
// builds exactly that class while the type and cursor check stays common to them.
#define QM_BLOB_MAPPER_CLASS_INFO(Name, Parent)                                                              \
    QM_CLASS_INFO_AS(Name, Parent::StaticClass(), TqmFieldMapperClassInfo, &ProvideBlobMapper<Name>)

QM_BLOB_MAPPER_CLASS_INFO(TqmBlobMapper, TqmBaseFieldMapper)
QM_BLOB_MAPPER_CLASS_INFO(TqmBlobMemoToBlobMemoMapper, TqmBlobMapper)
QM_BLOB_MAPPER_CLASS_INFO(TqmBlobMemoToBlobWideMemoMapper, TqmBlobMapper)
QM_BLOB_MAPPER_CLASS_INFO(TqmBlobWideMemoToBlobMemoMapper, TqmBlobMapper)
QM_BLOB_MAPPER_CLASS_INFO(TqmNullStringToBlobMapper, TqmTextToBlobMapper)
QM_BLOB_MAPPER_CLASS_INFO(TqmShortStringToBlobMapper, TqmTextToBlobMapper)
QM_BLOB_MAPPER_CLASS_INFO(TqmTextToBlobMapper, TqmBlobMapper)
QM_BLOB_MAPPER_CLASS_INFO(TqmWideStringToBlobMapper, TqmTextToBlobMapper)
QM_BLOB_MAPPER_CLASS_INFO(TqmBlobTextMapper, TqmBlobMapper)
QM_BLOB_MAPPER_CLASS_INFO(TqmBlobToNullStringMapper, TqmBlobTextMapper)
QM_BLOB_MAPPER_CLASS_INFO(TqmBlobToShortStringMapper, TqmBlobTextMapper)
QM_BLOB_MAPPER_CLASS_INFO(TqmBlobToWideStringMapper, TqmBlobTextMapper)
QM_BLOB_MAPPER_CLASS_INFO(TqmBlobWideMemoToAnsiStringMapper, TqmBlobTextMapper)
QM_BLOB_MAPPER_CLASS_INFO(TqmBlobWideMemoToWideStringMapper, TqmBlobTextMapper)

#undef QM_BLOB_MAPPER_CLASS_INFO

// ---------------------------------------------------------------------------------------------------
// The base: reading, writing and copying BLOBs

TqmBaseFieldMapper* TqmBlobMapper::ProvideMapper(const TqmMapperRequest& aRequest, TqmMappingMethod& aMapper)
{
    return ProvideBlobMapper<TqmBlobMapper>(aRequest, aMapper);
}

TqmBlobMapper::TqmBlobMapper(const TqmMapperRequest& aRequest, TqmMappingMethod& aMapper)
    : bmSourceCursor(aRequest.SourceCursor), bmTargetCursor(aRequest.TargetCursor),
      bmSourceField(aRequest.SourceField), bmTargetField(aRequest.TargetField)
{
    aMapper = qmInstanceMethod<&TqmBlobMapper::Copy>(this);
}

// The reading step shared by Convert and ToText. Result 0 promises at least one byte in aBytes, so
// the callers test the result and need no check for empty contents.
uint32_t TqmBlobMapper::ReadSource(const void* aSource, std::string& aBytes, uint32_t aMaxLength) const
{
    aBytes.clear();
    const int64_t blobNr = qmLoadValue<int64_t>(aSource);
    if (blobNr == 0) return qmMappedNoValue;
    if (const uint32_t result =
            qmMapperBlobRead(bmSourceCursor, bmSourceField->Number(), blobNr, aMaxLength, aBytes))
        return result;
    // The cursor layer also answers 0 for an empty BLOB and for aMaxLength 0; both become "no
    // value" here.
    return aBytes.empty() ? qmMappedNoValue : qmMappedOk;
}

uint32_t TqmBlobMapper::WriteTarget(void* aTarget, std::string_view aBytes) const
{
    int64_t blobNr = 0;
    uint32_t result = qmMappedNoValue;
    // Empty input makes no cursor call, which lets Convert pass an empty view just to zero the
    // target field after a failed read.
    if (!aBytes.empty()) result = qmMapperBlobWrite(bmTargetCursor, bmTargetField->Number(), aBytes, blobNr);
    // Stored after a failure too: qmMapperBlobWrite hands out a number only on success, so blobNr
    // is still 0 and the target field cannot keep an old number.
    qmStoreValue(aTarget, blobNr);
    return result;
}

uint32_t TqmBlobMapper::Copy(const void* aSource, void* aTarget) const
{
    const int64_t sourceNr = qmLoadValue<int64_t>(aSource);
    int64_t targetNr = 0;
    uint32_t result = qmMappedNoValue;
    if (sourceNr != 0)
        result = qmMapperBlobCopy(bmTargetCursor, bmTargetField->Number(), bmSourceCursor,
                                  bmSourceField->Number(), sourceNr, targetNr);
    // As in WriteTarget, the field is set on failure as well; targetNr is then 0.
    qmStoreValue(aTarget, targetNr);
    // qmMapperBlobCopy succeeds without making a BLOB when the source is empty. A source number 5
    // with an empty BLOB thus ends as target number 0 and "no value".
    if (result == qmMappedOk && targetNr == 0) return qmMappedNoValue;
    return result;
}

// ---------------------------------------------------------------------------------------------------
// Memos

TqmBlobMemoToBlobMemoMapper::TqmBlobMemoToBlobMemoMapper(const TqmMapperRequest& aRequest,
                                                         TqmMappingMethod& aMapper)
    : TqmBlobMapper(aRequest, aMapper), mtmSourceCodepage(qmFieldCodePage(aRequest.SourceField)),
      mtmTargetCodepage(qmFieldCodePage(aRequest.TargetField))
{
    // Within one code page, or from or into a memo without one, the bytes are copied.
    if (Converts(mtmSourceCodepage, mtmTargetCodepage))
        aMapper = qmInstanceMethod<
            &TqmBlobMapper::Convert<TqmBlobMemoToBlobMemoMapper, &TqmBlobMemoToBlobMemoMapper::Reencoded>>(
            this);
}

std::string TqmBlobMemoToBlobMemoMapper::Reencoded(const std::string& aBytes) const
{
    // UTF-16 is the middle form between the two code pages. Convert calls this with at least one
    // byte; should the result be empty, WriteTarget makes it "no value".
    return EncodedText(DecodedText(aBytes, mtmSourceCodepage), mtmTargetCodepage);
}

TqmBlobMemoToBlobWideMemoMapper::TqmBlobMemoToBlobWideMemoMapper(const TqmMapperRequest& aRequest,
                                                                 TqmMappingMethod& aMapper)
    : TqmBlobMapper(aRequest, aMapper), mtwSourceCodepage(qmFieldCodePage(aRequest.SourceField))
{
    // Assigned without a code-page test: the target needs two-byte units whatever the source's
    // code page is, so the base's byte copy never fits.
    aMapper = qmInstanceMethod<
        &TqmBlobMapper::Convert<TqmBlobMemoToBlobWideMemoMapper, &TqmBlobMemoToBlobWideMemoMapper::Decoded>>(
        this);
}

std::string TqmBlobMemoToBlobWideMemoMapper::Decoded(const std::string& aBytes) const
{
    // Three characters of a single-byte code page come in as 3 bytes, become 3 units and leave as
    // 6 bytes.
    return Utf16BytesOf(DecodedText(aBytes, mtwSourceCodepage));
}

TqmBlobWideMemoToBlobMemoMapper::TqmBlobWideMemoToBlobMemoMapper(const TqmMapperRequest& aRequest,
                                                                 TqmMappingMethod& aMapper)
    : TqmBlobMapper(aRequest, aMapper), wtmTargetCodepage(qmFieldCodePage(aRequest.TargetField))
{
    aMapper = qmInstanceMethod<
        &TqmBlobMapper::Convert<TqmBlobWideMemoToBlobMemoMapper, &TqmBlobWideMemoToBlobMemoMapper::Encoded>>(
        this);
}

std::string TqmBlobWideMemoToBlobMemoMapper::Encoded(const std::string& aBytes) const
{
    const std::u16string text = WideTextOf(aBytes);
    std::vector<uint8_t> bytes;
    // The length counts units, not bytes: a wide memo of 10 bytes passes 5.
    qmWideStringBufferToBytes(text.data(), int32_t(text.size()), wtmTargetCodepage, bytes);
    return BytesOf(bytes);
}

// ---------------------------------------------------------------------------------------------------
// Text fields into BLOBs

TqmTextToBlobMapper::TqmTextToBlobMapper(const TqmMapperRequest& aRequest, TqmMappingMethod& aMapper)
    : TqmBlobMapper(aRequest, aMapper), fSource(TqmTextSource::Of(aRequest.SourceField)),
      fTargetType(aRequest.TargetField->FieldType()), fTargetCodepage(qmFieldCodePage(aRequest.TargetField))
{
    // Must replace the base's Copy, which would take the first bytes of the text field for a BLOB
    // number.
    aMapper = qmInstanceMethod<&TqmTextToBlobMapper::ToBlob>(this);
}

uint32_t TqmTextToBlobMapper::ToBlob(const void* aSource, void* aTarget) const
{
    // This is the member BytesOf, which hides the file's helper of the same name. An empty text
    // gives no bytes, so WriteTarget stores 0 and answers "no value".
    return WriteTarget(aTarget, BytesOf(aSource));
}

// Chooses the encoding from the field types kept at construction: first by the source, wide or
// 8-bit, then by the target.
std::string TqmTextToBlobMapper::BytesOf(const void* aSource) const
{
    if (fSource.Type == qmtWideString)
    {
        const std::u16string units = fSource.Units(aSource);
        // No Converts test here: UTF-16 units have to be encoded for a memo in every case.
        if (fTargetType == qmtBlobMemo) return EncodedText(units, fTargetCodepage);
        // A Blob or BlobGraphic gets the same UTF-16 bytes as a wide memo: 4 units are stored as 8
        // bytes.
        return Utf16BytesOf(units);
    }
    const std::string_view bytes = fSource.Bytes(aSource);
    switch (fTargetType)
    {
    case qmtBlobWideMemo:
        return Utf16BytesOf(DecodedText(bytes, fSource.CodePage));
    case qmtBlobMemo:
        // The way through UTF-16 is taken only when both code pages are known and differ.
        if (Converts(fSource.CodePage, fTargetCodepage))
            return EncodedText(DecodedText(bytes, fSource.CodePage), fTargetCodepage);
        // With equal code pages, or one side without any, the bytes go in unchanged.
        return std::string(bytes);
    // A Blob or BlobGraphic target has no text encoding to meet, so the 8-bit text is stored as it
    // is.
    default:
        return std::string(bytes);
    }
}

// These subclasses add no behaviour of their own, since ToBlob works from the field types the base
// constructor took. Being separate classes gives each a class record and a row in the pair table.
#define QM_TEXT_TO_BLOB_CONSTRUCTOR(Name)                                                                    \
    Name::Name(const TqmMapperRequest& aRequest, TqmMappingMethod& aMapper)                                  \
        : TqmTextToBlobMapper(aRequest, aMapper)                                                             \
    {                                                                                                        \
    }

QM_TEXT_TO_BLOB_CONSTRUCTOR(TqmNullStringToBlobMapper)
QM_TEXT_TO_BLOB_CONSTRUCTOR(TqmShortStringToBlobMapper)
QM_TEXT_TO_BLOB_CONSTRUCTOR(TqmWideStringToBlobMapper)

#undef QM_TEXT_TO_BLOB_CONSTRUCTOR

// ---------------------------------------------------------------------------------------------------
// BLOB contents into text fields

TqmBlobTextMapper::TqmBlobTextMapper(const TqmMapperRequest& aRequest, TqmMappingMethod& aMapper)
    : TqmBlobMapper(aRequest, aMapper)
{
    // The call also fills fTextMethod, which ToText uses for each value, so the text mapper has to
    // live as long as this object.
    fTextMapper = qmCreateBlobTextMapper(aRequest, fTextMethod);
    aMapper = qmInstanceMethod<&TqmBlobTextMapper::ToText>(this);
}

TqmBlobTextMapper::~TqmBlobTextMapper()
{
    // The instance owns the text mapper; ToText must not run once it is freed.
    qmFree(fTextMapper);
}

uint32_t TqmBlobTextMapper::ToText(const void* aSource, void* aTarget) const
{
    std::string bytes;
    // Leaves without touching aTarget, unlike Convert, which stores number 0: a text field holds
    // no BLOB number to clear.
    if (const uint32_t result = ReadSource(aSource, bytes)) return result;
    // The text mapper reads up to a zero terminator: one 8-bit zero, or a whole zero unit after the
    // last whole unit of a wide memo.
    if (bmSourceField->FieldType() == qmtBlobWideMemo)
    {
        // An odd last byte would shift the zeros across two units. With 5 bytes, 4 are kept and
        // two zeros make 6: two units and the zero unit.
        bytes.resize(bytes.size() / 2 * 2);
        bytes.push_back('\0');
    }
    // The second half of a wide terminator, or the whole terminator of 8-bit contents.
    bytes.push_back('\0');
    // The method reads straight from this buffer, so bytes must outlive the call. Its result, cut
    // or refused text included, becomes this mapper's result.
    return fTextMethod(bytes.data(), aTarget);
}

#define QM_BLOB_TEXT_CONSTRUCTOR(Name)                                                                       \
    Name::Name(const TqmMapperRequest& aRequest, TqmMappingMethod& aMapper)                                  \
        : TqmBlobTextMapper(aRequest, aMapper)                                                               \
    {                                                                                                        \
    }

QM_BLOB_TEXT_CONSTRUCTOR(TqmBlobToNullStringMapper)
QM_BLOB_TEXT_CONSTRUCTOR(TqmBlobToShortStringMapper)
QM_BLOB_TEXT_CONSTRUCTOR(TqmBlobToWideStringMapper)
QM_BLOB_TEXT_CONSTRUCTOR(TqmBlobWideMemoToAnsiStringMapper)
QM_BLOB_TEXT_CONSTRUCTOR(TqmBlobWideMemoToWideStringMapper)

#undef QM_BLOB_TEXT_CONSTRUCTOR

// ---------------------------------------------------------------------------------------------------
// The pairs

namespace
{

constexpr TqmFieldTypes kBlobs{qmtBlob, qmtBlobMemo, qmtBlobGraphic, qmtBlobWideMemo};

// A row stands for each of its source types with each of its target types: the first gives 2 x 4 =
// 8 pairs. No pair appears in two rows. Memo to memo and memo to wide memo are left out of the
// memo's copying row because they have converting classes, while wide memo to wide memo is plain
// copying, both sides being UTF-16.
const TqmFieldMapperPairs kBlobPairs[] = {
    {{qmtBlob, qmtBlobGraphic}, &qmFieldMapperClassOf<TqmBlobMapper>, kBlobs},
    {{qmtBlobMemo}, &qmFieldMapperClassOf<TqmBlobMapper>, {qmtBlob, qmtBlobGraphic}},
    {{qmtBlobWideMemo}, &qmFieldMapperClassOf<TqmBlobMapper>, {qmtBlob, qmtBlobGraphic, qmtBlobWideMemo}},
    {{qmtBlobMemo}, &qmFieldMapperClassOf<TqmBlobMemoToBlobMemoMapper>, {qmtBlobMemo}},
    {{qmtBlobMemo}, &qmFieldMapperClassOf<TqmBlobMemoToBlobWideMemoMapper>, {qmtBlobWideMemo}},
    {{qmtBlobWideMemo}, &qmFieldMapperClassOf<TqmBlobWideMemoToBlobMemoMapper>, {qmtBlobMemo}},
    {{qmtNullString}, &qmFieldMapperClassOf<TqmNullStringToBlobMapper>, kBlobs},
    {{qmtShortString}, &qmFieldMapperClassOf<TqmShortStringToBlobMapper>, kBlobs},
    {{qmtWideString}, &qmFieldMapperClassOf<TqmWideStringToBlobMapper>, kBlobs},
    {{qmtBlob, qmtBlobMemo, qmtBlobGraphic},
     &qmFieldMapperClassOf<TqmBlobToNullStringMapper>,
     {qmtNullString}},
    {{qmtBlob, qmtBlobMemo, qmtBlobGraphic},
     &qmFieldMapperClassOf<TqmBlobToShortStringMapper>,
     {qmtShortString}},
    {{qmtBlob, qmtBlobMemo, qmtBlobGraphic},
     &qmFieldMapperClassOf<TqmBlobToWideStringMapper>,
     {qmtWideString}},
    {{qmtBlobWideMemo},
     &qmFieldMapperClassOf<TqmBlobWideMemoToAnsiStringMapper>,
     {qmtShortString, qmtNullString}},
    {{qmtBlobWideMemo}, &qmFieldMapperClassOf<TqmBlobWideMemoToWideStringMapper>, {qmtWideString}},
};

TqmUnitLifetime gUnit;

} // namespace

void qmStartBlobFieldMappers()
{
    // The flag chooses between adding and removing. Start and stop pass the same table, so the
    // stop names exactly the pairs the start added.
    gUnit.Start([] { qmRegisterFieldMapperPairs(kBlobPairs, true); });
}

void qmStopBlobFieldMappers()
{
    gUnit.Stop([] { qmRegisterFieldMapperPairs(kBlobPairs, false); });
}

} // namespace qm
