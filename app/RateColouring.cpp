/*
 * Supplies grid cells with a background chosen from the dataset's fields, and a delegate that
 * keeps that background visible on selected rows. The background functions return closures that
 * look their field up at each call and give no colour when it is missing.
 */
#include "app/RateColouring.h"

#include "app/CorrectRate.h"
#include "client/dataset/DataSet.h"
#include "client/dataset/Field.h"

#include <cmath>

namespace qm::app
{

TCellBackground RateBandBackground(const std::u16string& aRateField)
{
    // The field name is captured by value, so the closure does not depend on the caller's string.
    return [aRateField](TDataSet& aDataSet, int) -> std::optional<QColor>
    {
        const TField* field = aDataSet.FindField(aRateField);
        if (!field) return std::nullopt;
        const double rate = field->IsNull() ? 0.0 : field->AsFloat();
        return BandColour(BandOf(RoundedRate(rate)));
    };
}

TCellBackground SlowAnswerBackground()
{
    return [](TDataSet& aDataSet, int) -> std::optional<QColor>
    {
        const TField* field = aDataSet.FindField(u"ans_time");
        if (!field || field->IsNull()) return std::nullopt;
        // In whole milliseconds, so a stored 0:01:29 is not later than itself.
        const long long msec = std::llround(field->AsDateTime() * 86400000.0);
        if (msec > 89000) return cSlowAnswerColour;
        return std::nullopt;
    };
}

void TSelectedRowColourDelegate::initStyleOption(QStyleOptionViewItem* aOption,
                                                 const QModelIndex& aIndex) const
{
    QStyledItemDelegate::initStyleOption(aOption, aIndex);
    // The base call must come first, as it fills in the brush tested here. Cells without a
    // background keep the selection look.
    if (aOption->backgroundBrush.style() != Qt::NoBrush) aOption->state &= ~QStyle::State_Selected;
}

} // namespace qm::app
