#pragma once
// A chart view that zooms horizontally by a left drag from left to right, returns to the whole range by
// a left drag from right to left, and slides sideways by a right drag.

#include <QChartView>
#include <QPointF>

namespace qm::app
{

class TZoomChartView : public QChartView
{
  public:
    TZoomChartView(QChart* aChart, QWidget* aParent) : QChartView(aChart, aParent) {}

  protected:
    void mousePressEvent(QMouseEvent* aEvent) override;
    void mouseMoveEvent(QMouseEvent* aEvent) override;
    void mouseReleaseEvent(QMouseEvent* aEvent) override;

  private:
    QPointF fPressed, fLast;
};

} // namespace qm::app
