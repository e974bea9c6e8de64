import QtQuick 2.15

// The KEAs provisioned on a band, over a dark overlay that closes the popup when clicked.
Rectangle {
    id: popup
    anchors.fill: parent
    color: "transparent"
    property string keloName: ""
    property var keaList: []
    opacity: 0
    Component.onCompleted: fadeIn.start()
    NumberAnimation { id: fadeIn; target: popup; property: "opacity"; from: 0; to: 1; duration: 100 }

    Rectangle {
        id: overlay
        objectName: "overlay"
        anchors.fill: parent
        color: "black"
        opacity: 0.6
        MouseArea { anchors.fill: parent; onClicked: popup.destroy() }
    }

    Rectangle {
        id: box
        objectName: "box"
        width: 300
        height: 280
        anchors.centerIn: parent
        color: "white"
        radius: 4
        MouseArea { anchors.fill: parent }  // clicks inside the box do not close it

        Text {
            id: popupTitle
            objectName: "popupTitle"
            text: "Provisions for " + popup.keloName
            font.family: "Montserrat"
            font.bold: true
            font.pixelSize: 14
            color: "#1f3040"
            anchors { left: parent.left; top: parent.top; margins: 14 }
        }

        ListView {
            id: keaView
            objectName: "keaView"
            anchors { left: parent.left; right: parent.right; top: popupTitle.bottom; bottom: closeLabel.top; margins: 14 }
            clip: true
            model: popup.keaList
            delegate: Item {
                width: keaView.width
                height: 40
                Text {
                    text: modelData
                    font.family: "Open Sans"
                    font.pixelSize: 12
                    anchors.verticalCenter: parent.verticalCenter
                }
                Image {
                    source: "qrc:/ui/delete_dark.png"
                    visible: false
                    anchors { right: parent.right; rightMargin: 14; verticalCenter: parent.verticalCenter }
                }
            }
        }
        ScrollBar {
            id: keaScroll
            objectName: "keaScroll"
            flickable: keaView
            anchors { right: keaView.right; top: keaView.top; bottom: keaView.bottom }
        }

        Text {
            id: closeLabel
            objectName: "closeLabel"
            text: "CLOSE"
            font.family: "Montserrat"
            font.bold: true
            font.pixelSize: 12
            color: "#e68949"
            anchors { right: parent.right; bottom: parent.bottom; margins: 14 }
            MouseArea { anchors.fill: parent; onClicked: popup.destroy() }
        }
    }
}
