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

    // The tile takes the pointer only once the pointer was moved onto it: a tile that slid under a
    // resting pointer (a band above it deleted, the list scrolled or loaded) shows no hover and
    // takes no click until the pointer moves, so a click aimed at the band that was there (the
    // second click of a double click on a delete icon) acts on none. The platform may report the
    // pointer on a tile that slid under it, but never at another place in the window.
    property bool pointed: false
    property bool slid: true
    property var restAt: null
    function slide() {
        slid = true
        pointed = false
        restAt = null
    }
    function pointerSeen() {
        if (!tileMouse.containsMouse) {
            pointed = false
            slid = false
            restAt = null
            return
        }
        var at = tileMouse.mapToItem(null, tileMouse.mouseX, tileMouse.mouseY)
        if (!slid) {
            pointed = true
        } else if (restAt === null) {
            restAt = at
        } else if (at.x !== restAt.x || at.y !== restAt.y) {
            slid = false
            pointed = true
        }
    }
    onYChanged: slide()

    // One mouse area follows the pointer over the whole tile; the icons' own areas only take clicks.
    // An icon's area that took the hover would keep it when the icon appeared under a resting
    // pointer: it never hears that the pointer left.
    readonly property bool hovered: tileMouse.containsMouse && pointed
    color: hovered ? "#51606D" : baseColor

    MouseArea {
        id: tileMouse
        objectName: "tileMouse"
        anchors.fill: parent
        hoverEnabled: true
        onContainsMouseChanged: tile.pointerSeen()
        onPositionChanged: tile.pointerSeen()
        onClicked: if (tile.hovered) tile.selected(tile.keloName)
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
        source: "qrc:/ui/delete.png"
        // There, and so taking clicks, only while the user sees it.
        visible: tile.hovered
        anchors { right: claspImage.left; rightMargin: 10; verticalCenter: parent.verticalCenter }
        MouseArea {
            id: deleteMouse
            objectName: "deleteMouse"
            anchors.fill: parent
            onClicked: if (tile.hovered) tile.deleteRequested(tile.keloName)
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
        readonly property bool underPointer: tile.hovered
                                             && contains(mapFromItem(tileMouse, tileMouse.mouseX, tileMouse.mouseY))
        readonly property bool showsClasped: tile.clasped !== underPointer
        source: showsClasped ? "qrc:/ui/kelobandClasped.png" : "qrc:/ui/kelobandUnclasped.png"
        MouseArea {
            id: claspMouse
            objectName: "claspMouse"
            anchors.fill: parent
            enabled: tile.hovered
            onClicked: tile.claspToggled(tile.keloName)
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
