/*
 * Turns mouse drags into horizontal zoom, zoom reset and sliding, measured from the positions
 * stored at the press.
 */
#include "app/ZoomChartView.h"

#include <QMouseEvent>

namespace qm::app
{

void TZoomChartView::mousePressEvent(QMouseEvent* aEvent)
{
    fPressed = fLast = aEvent->position();
    if (aEvent->button() == Qt::LeftButton) setRubberBand(QChartView::HorizontalRubberBand);
    QChartView::mousePressEvent(aEvent);
}

void TZoomChartView::mouseMoveEvent(QMouseEvent* aEvent)
{
    // Left of the press point the drag means reset, so the band goes.
    if (aEvent->buttons() & Qt::LeftButton && aEvent->position().x() < fPressed.x())
        setRubberBand(QChartView::NoRubberBand);
    if (aEvent->buttons() & Qt::RightButton)
    {
        // Dragging from 100 to 130 scrolls by -30, so the chart follows the pointer.
        chart()->scroll(fLast.x() - aEvent->position().x(), 0);
        fLast = aEvent->position();
        return;
    }
    QChartView::mouseMoveEvent(aEvent);
}

void TZoomChartView::mouseReleaseEvent(QMouseEvent* aEvent)
{
    // The base class would zoom out here.
    if (aEvent->button() == Qt::RightButton) return;
    if (aEvent->button() == Qt::LeftButton && aEvent->position().x() < fPressed.x())
    {
        chart()->zoomReset();
        return;
    }
    QChartView::mouseReleaseEvent(aEvent);
}

} // namespace qm::app
