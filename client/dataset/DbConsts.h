/*
 * Holds the message texts of the dataset code and the two calls that raise them. Texts with %s
 * take their arguments by position through DatabaseErrorFmt, while those without can go straight
 * to DatabaseError. Neither call returns, so a caller needs no return statement after one.
 * EUpdateError carries extra details of a failed update and is still caught by a handler for
 * EDatabaseError.
 */
#pragma once
// The dataset framework's own messages, the routine that raises them, and its update error. A
// framework error is an EDatabaseError whose message starts with the name of the component it concerns
// ("tblBooks: ..."), or is the bare message for an unnamed or missing component.

#include "platform/Exceptions.h"
#include "platform/Format.h"

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>

namespace qm
{

class TComponent;

inline constexpr char16_t SDataSetOpen[] = u"データセットが開かれているため，この操作は実行できません";
inline constexpr char16_t SDataSetClosed[] = u"データセットが閉じているため，この操作は実行できません";
inline constexpr char16_t SDataSetEmpty[] = u"データセットが空のため，この操作は実行できません";
inline constexpr char16_t SDataSetReadOnly[] = u"読み取り専用のデータセットは変更できません";
inline constexpr char16_t SDataSetUnidirectional[] = u"単方向データセットではこの操作は実行できません";
inline constexpr char16_t SNotEditing[] = u"データセットが編集または挿入モードではありません";
inline constexpr char16_t SRecordNotFound[] = u"レコードが見つかりません";
inline constexpr char16_t SCircularDataLink[] = u"循環データリンクは許されません";

inline constexpr char16_t SFieldNotFound[] = u"フィールド '%s' が見つかりません";
inline constexpr char16_t SDuplicateFieldName[] = u"フィールド名 '%s' が重複しています";
// Takes the field name, the type wanted and the type found, in that order; swapping the last two
// still formats but tells the reader the opposite.
inline constexpr char16_t SFieldTypeMismatch[] =
    u"フィールド '%s' の型が一致しません。%s が必要ですが実際は %s です";
inline constexpr char16_t SFieldIndexError[] = u"フィールド インデックスが範囲外です";
inline constexpr char16_t SFieldRequired[] = u"フィールド '%s' には値が必要です";
inline constexpr char16_t SFieldReadOnly[] = u"フィールド '%s' は変更できません";
// The field name comes first and the type name second, as TField::AccessError passes them.
inline constexpr char16_t SFieldAccessError[] = u"フィールド '%s' を %s 型としてアクセスできません";
inline constexpr char16_t SFieldValueError[] = u"フィールド '%s' の値が無効です";
// Here the value comes first and the field name second. The integer, float and boolean variants
// below keep that order, so one argument list fits all four.
inline constexpr char16_t SInvalidValue[] = u"'%s' はフィールド '%s' の有効な値ではありません";
inline constexpr char16_t SDataSetMissing[] = u"フィールド '%s' にはデータセットがありません";
inline constexpr char16_t SUnknownFieldType[] = u"フィールド '%s' の型は不明です";
// Four arguments: the value, the field name, the lowest and the highest value allowed. For example
// 300, Qty, 0, 255 reports 300 as outside 0 to 255 for Qty.
inline constexpr char16_t SFieldRangeError[] =
    u"%s はフィールド '%s' の有効な値ではありません。許される範囲は %s から %s までです";
inline constexpr char16_t SInvalidIntegerValue[] = u"'%s' はフィールド '%s' の有効な整数値ではありません";
inline constexpr char16_t SInvalidFloatValue[] = u"'%s' はフィールド '%s' の有効な浮動小数点値ではありません";
inline constexpr char16_t SInvalidBoolValue[] = u"'%s' はフィールド '%s' の有効な論理値ではありません";
inline constexpr char16_t SNotIndexField[] =
    u"フィールド '%s' はインデックス付けされていないため変更できません";
inline constexpr char16_t SIndexFieldMissing[] = u"インデックス フィールド '%s' にアクセスできません";
inline constexpr char16_t SNoFieldIndexes[] = u"どのインデックスも有効になっていません";
inline constexpr char16_t SIndexNotFound[] = u"インデックス '%s' が見つかりません";
inline constexpr char16_t SNoIndexForFields[] = u"フィールド '%s' のインデックスが見つかりません";
inline constexpr char16_t SParameterNotFound[] = u"パラメータ '%s' が見つかりません";

// Filter texts.
inline constexpr char16_t SExprTermination[] = u"フィルタ式が正しく終了していません";
inline constexpr char16_t SExprNameError[] = u"フィールド名の終わりがありません";
inline constexpr char16_t SExprStringError[] = u"文字列定数の終わりがありません";
inline constexpr char16_t SExprInvalidChar[] = u"フィルタ式に無効な文字 '%s' が含まれています";
// The expected token is fixed in the text; the one argument is what was found instead.
inline constexpr char16_t SExprNoRParen[] = u"')' が必要ですが %s が見つかりました";
inline constexpr char16_t SExprExpected[] = u"式が必要ですが %s が見つかりました";
inline constexpr char16_t SExprBadField[] = u"フィールド '%s' はフィルタ式で使用できません";
inline constexpr char16_t SExprBadNullTest[] = u"NULL は '=' または '<>' とのみ使用できます";
inline constexpr char16_t SExprTypeMis[] = u"式の型が一致しません";
inline constexpr char16_t SExprBadCompare[] = u"関係演算子にはフィールドと定数が必要です";
inline constexpr char16_t SExprNotSupported[] = u"フィルタ式では '%s' を使用できません";
// The constant comes first, then the field whose type it could not be converted to.
inline constexpr char16_t SExprBadConst[] = u"定数 '%s' はフィールド '%s' の型に変換できません";

// An error met while a provider applied an update: the message, the error code of the failure and of
// the error before it, and the failure itself.
class EUpdateError : public EDatabaseError
{
  public:
    // Only the message reaches the base class; the context and the codes are kept apart and do not
    // appear in the message text.
    EUpdateError(std::u16string aMessage, std::u16string aContext, int32_t aErrorCode, int32_t aPreviousError,
                 std::exception_ptr aOriginalException)
        : EDatabaseError(std::move(aMessage)), fContext(std::move(aContext)), fErrorCode(aErrorCode),
          fPreviousError(aPreviousError), fOriginalException(std::move(aOriginalException))
    {
    }
    const char* ClassName() const noexcept override { return "EUpdateError"; }
    const std::u16string& Context() const { return fContext; }
    int32_t ErrorCode() const { return fErrorCode; }
    int32_t PreviousError() const { return fPreviousError; }
    const std::exception_ptr& OriginalException() const { return fOriginalException; }

  private:
    std::u16string fContext;
    int32_t fErrorCode;
    int32_t fPreviousError;
    // Shares ownership of the original exception, so it outlives the handler that caught it. It
    // may be null, and must be tested before std::rethrow_exception.
    std::exception_ptr fOriginalException;
};

// Raises EDatabaseError with the message, prefixed by the component's name when it has one.
[[noreturn]] void DatabaseError(std::u16string_view aMessage, const TComponent* aComponent = nullptr);
// The message is formatted before the throw, so temporaries in the argument list need to live only
// as long as the call.
[[noreturn]] void DatabaseErrorFmt(std::u16string_view aMessage, std::initializer_list<FormatArg> aArgs,
                                   const TComponent* aComponent = nullptr);

} // namespace qm
