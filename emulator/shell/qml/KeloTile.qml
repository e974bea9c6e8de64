import QtQuick 2.15

// One band in the side bar: its name over its status, the clasp picture on the right, and a
// delete icon while hovered. The page connects the three signals. A refusal of the delete shows
// in place of the status for a while.
Rectangle {
    id: tile
    width: 250
    height: 60
    property string keloName: ""
    property string keloStatus: ""
    property string keloStatusLabel: ""
    // The band's own clasp, whatever its status says.
    property bool clasped: true
    property string note: ""
    property color baseColor: "transparent"
    signal selected(string name)
    signal claspToggled(string name)
    signal deleteRequested(string name)

    function showNote(text) {
        note = text
        if (text !== "")
            noteTimer.restart()
    }
    Timer {
        id: noteTimer
        interval: 8000
        onTriggered: tile.note = ""
    }

    // One mouse area follows the pointer over the whole tile; the icons' own areas only take clicks.
    // An icon's area that took the hover would keep it when the icon appeared under a resting
    // pointer: it never hears that the pointer left.
    readonly property bool hovered: tileMouse.containsMouse
    color: hovered ? "#51606D" : baseColor

    MouseArea {
        id: tileMouse
        objectName: "tileMouse"
        anchors.fill: parent
        hoverEnabled: true
        onClicked: tile.selected(tile.keloName)
    }

    Column {
        anchors { left: parent.left; leftMargin: 16; verticalCenter: parent.verticalCenter }
        spacing: 2
        Text {
            id: tileName
            objectName: "tileName"
            text: tile.keloName
            color: "white"
            font.family: "Montserrat"
            font.bold: true
            font.pixelSize: 15
        }
        Text {
            id: tileStatus
            objectName: "tileStatus"
            // Left of the delete icon and the clasp picture; a note may take two lines.
            width: tile.width - 16 - 90
            wrapMode: Text.WordWrap
            maximumLineCount: 2
            elide: Text.ElideRight
            // A band that waits for its user says so, whatever note there is.
            readonly property bool showsNote: tile.note !== "" && tile.keloStatusLabel !== "confirmation_request"
            text: showsNote ? tile.note : tile.keloStatusLabel
            color: showsNote ? "#ffd27f" : "white"
            font.family: "Open Sans"
            font.pixelSize: 10
        }
    }

    Image {
        id: deleteIcon
        objectName: "deleteIcon"
        source: "qrc:/ui/delete.png"
        // Drawn while hovered; always there for the pointer.
        opacity: tile.hovered ? 1 : 0
        anchors { right: claspImage.left; rightMargin: 10; verticalCenter: parent.verticalCenter }
        MouseArea {
            id: deleteMouse
            objectName: "deleteMouse"
            anchors.fill: parent
            onClicked: tile.deleteRequested(tile.keloName)
        }
    }

    Image {
        id: claspImage
        objectName: "claspImage"
        width: 40
        height: 40
        fillMode: Image.PreserveAspectFit
        anchors { right: parent.right; rightMargin: 12; verticalCenter: parent.verticalCenter }
        // Unclasped bands show the open clasp; hovering shows what a click would make of it.
        readonly property bool pointed: tileMouse.containsMouse
                                        && contains(mapFromItem(tileMouse, tileMouse.mouseX, tileMouse.mouseY))
        readonly property bool showsClasped: tile.clasped !== pointed
        source: showsClasped ? "qrc:/ui/kelobandClasped.png" : "qrc:/ui/kelobandUnclasped.png"
        MouseArea {
            id: claspMouse
            objectName: "claspMouse"
            anchors.fill: parent
            onClicked: tile.claspToggled(tile.keloName)
        }
    }
}
