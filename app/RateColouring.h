#pragma once
// How the statistics and history grids colour their cells: by the band of a row's rate, and slow answers
// in orange. Some grids colour selected rows too, drawn on their band instead of the selection colours.

#include "app/DataAware.h"

#include <QStyledItemDelegate>

#include <string>

namespace qm::app
{

// Every cell of a row on its rate's band colour, the rate read from aRateField rounded to the nearest
// whole number (a null rate counts 0).
TCellBackground RateBandBackground(const std::u16string& aRateField);

// The orange of a slow answer.
inline const QColor cSlowAnswerColour(247, 80, 0);
// Orange for a row whose ans_time is later than 0:01:29, that is an answer of 1 minute 30 or more.
TCellBackground SlowAnswerBackground();

// Draws a cell's own background also when its row is selected.
class TSelectedRowColourDelegate : public QStyledItemDelegate
{
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

  protected:
    void initStyleOption(QStyleOptionViewItem* aOption, const QModelIndex& aIndex) const override;
};

} // namespace qm::app
