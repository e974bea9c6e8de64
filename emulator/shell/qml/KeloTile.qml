import QtQuick 2.15

// One band in the side bar: its name over its status, the clasp picture on the right, and a
// delete icon while hovered. The page connects the three signals. A refusal of the delete shows
// in place of the status for a while; a KEA's buzz or notification of the band lights by its name.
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
    // The window's input gate: the notes' time, and when the icons take clicks.
    property var gate: null
    signal selected(string name)
    signal claspToggled(string name)
    signal deleteRequested(string name)

    // A note stays 8 s from when the user saw it (the gate's number of it ends it).
    property int noteShown: 0
    function showNote(text) {
        note = text
        if (text !== "")
            noteShown = gate.show_note()
    }
    function noteEnded(number) {
        if (number === noteShown)
            note = ""
    }

    // The icons (delete, and the clasp picture's preview of a click) show while the pointer is on the
    // tile. The gate lets an icon take a click only once the user has seen it under the pointer, on
    // this band, longer than a double click lasts: the second click of a double click (a band above
    // deleted, this tile slid under the pointer) is never its, however the hand trembled between the
    // clicks. Until then it is greyed, and the picture previews nothing. Only an icon that comes under
    // the pointer, by the pointer's move or its own (the list scrolled, a band above deleted), is new:
    // a scroll costs the same however many tiles the list holds. A click elsewhere on the tile picks
    // its band at once, however the pointer got there.
    readonly property bool hovered: tileMouse.containsMouse
    function underPointer(icon) {
        return hovered && icon.contains(icon.mapFromItem(tileMouse, tileMouse.mouseX, tileMouse.mouseY))
    }
    // A tile made (a band added, a file loaded) has new icons, wherever the pointer is.
    Component.onCompleted: {
        gate.appeared(deleteIcon)
        gate.appeared(claspImage)
    }

    // One mouse area follows the pointer over the whole tile; the icons' own areas only take clicks.
    // An icon's area that took the hover would keep it when the icon appeared under a resting
    // pointer: it never hears that the pointer left.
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
        Row {
            spacing: 6
            Text {
                id: tileName
                objectName: "tileName"
                text: tile.keloName
                color: "white"
                font.family: "Montserrat"
                font.bold: true
                font.pixelSize: 15
            }
            Rectangle {
                id: tileLight
                objectName: "tileLight"
                width: 8
                height: 8
                radius: 4
                color: "#28BEC6"
                opacity: 0
                anchors.verticalCenter: tileName.verticalCenter
            }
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
        property bool live: false
        source: "qrc:/ui/delete.png"
        visible: tile.hovered
        opacity: live ? 1 : 0.4
        anchors { right: claspImage.left; rightMargin: 10; verticalCenter: parent.verticalCenter }
        readonly property bool underPointer: tile.underPointer(deleteIcon)
        onUnderPointerChanged: if (underPointer) tile.gate.appeared(deleteIcon)
    }
    // The icon's place is the icon's, shown or not: the gate gives it no click it does not take (the
    // second click of a double click picks no band either).
    MouseArea {
        id: deleteMouse
        objectName: "deleteMouse"
        anchors.fill: deleteIcon
        onClicked: tile.deleteRequested(tile.keloName)
    }

    Image {
        id: claspImage
        objectName: "claspImage"
        property bool live: false
        opacity: live ? 1 : 0.4
        width: 40
        height: 40
        fillMode: Image.PreserveAspectFit
        anchors { right: parent.right; rightMargin: 12; verticalCenter: parent.verticalCenter }
        // Unclasped bands show the open clasp; hovering shows what a click would make of it, once a
        // click does.
        readonly property bool underPointer: tile.underPointer(claspImage)
        onUnderPointerChanged: if (underPointer) tile.gate.appeared(claspImage)
        readonly property bool showsClasped: tile.clasped !== (underPointer && live)
        source: showsClasped ? "qrc:/ui/kelobandClasped.png" : "qrc:/ui/kelobandUnclasped.png"
        // The clasp changes its band as a delete does: the same rule. Once turned, the picture is
        // another one, seen anew: a double click turns the clasp once.
        MouseArea {
            id: claspMouse
            objectName: "claspMouse"
            anchors.fill: parent
            onClicked: {
                tile.claspToggled(tile.keloName)
                tile.gate.appeared(claspImage)
            }
        }
    }

    // A buzz or notification of this band, shown here at once whatever band the panel shows: the
    // light by its name blinks (a buzz, a failure) or glows (a success).
    function flash(kind) {
        lightAnimation.stop()
        lightAnimation.blinks = kind === "success" ? 1 : kind === "failure" ? 2 : 3
        lightAnimation.lit = kind === "success" ? 600 : kind === "failure" ? 250 : 150
        lightAnimation.start()
    }

    SequentialAnimation {
        id: lightAnimation
        objectName: "tileFlash"
        property int blinks: 3
        property int lit: 150
        loops: blinks
        PropertyAction { target: tileLight; property: "opacity"; value: 0.8 }
        PauseAnimation { duration: lightAnimation.lit }
        PropertyAction { target: tileLight; property: "opacity"; value: 0 }
        PauseAnimation { duration: 100 }
    }
}
