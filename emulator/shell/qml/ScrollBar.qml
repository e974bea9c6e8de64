import QtQuick 2.15

// A vertical scroll bar for a flickable list: shown only when the content is taller than the
// view; the handle can be dragged and a click in the groove jumps there.
Item {
    id: bar
    property Flickable flickable
    width: 10
    visible: flickable !== null && flickable.contentHeight > flickable.height

    readonly property real range: flickable ? Math.max(1, flickable.contentHeight - flickable.height) : 1
    readonly property real handleHeight: flickable
        ? Math.max(20, height * flickable.height / Math.max(1, flickable.contentHeight)) : 20

    Rectangle {
        id: groove
        anchors.fill: parent
        color: "#40000000"
        radius: 5
        MouseArea {
            anchors.fill: parent
            onClicked: {
                var y = Math.min(Math.max(0, mouse.y - bar.handleHeight / 2), bar.height - bar.handleHeight)
                flickable.contentY = y / Math.max(1, bar.height - bar.handleHeight) * bar.range
            }
        }
    }

    Rectangle {
        id: handle
        width: parent.width
        height: bar.handleHeight
        radius: 5
        color: "#c0ffffff"
        y: flickable ? flickable.contentY / bar.range * (bar.height - height) : 0
        MouseArea {
            anchors.fill: parent
            drag.target: parent
            drag.axis: Drag.YAxis
            drag.minimumY: 0
            drag.maximumY: bar.height - handle.height
            onPositionChanged: if (drag.active)
                flickable.contentY = handle.y / Math.max(1, bar.height - handle.height) * bar.range
        }
    }
}
