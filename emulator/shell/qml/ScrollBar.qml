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
        objectName: "scrollGroove"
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
        objectName: "scrollHandle"
        width: parent.width
        height: bar.handleHeight
        radius: 5
        color: "#c0ffffff"
        y: flickable ? flickable.contentY / bar.range * (bar.height - height) : 0
        // Moves the list, not the handle: the handle's position stays bound to the list's.
        MouseArea {
            anchors.fill: parent
            property real grabY: 0
            onPressed: grabY = mouse.y
            onPositionChanged: {
                var top = mapToItem(bar, 0, mouse.y).y - grabY
                var y = Math.min(Math.max(0, top), bar.height - handle.height)
                flickable.contentY = y / Math.max(1, bar.height - handle.height) * bar.range
            }
        }
    }
}
