import QtQuick 2.15
import QtQuick.Window 2.15
import QtQuick.Controls 1.4
import QtQuick.Controls.Styles 1.4
import QtQuick.Dialogs 1.3
import QtQuick.Layouts 1.15
import SomeDomain 1.0
import "guiScript.js" as GuiScript

Window {
    id: mainWindow
    objectName: "mainWindow"
    visible: true
    width: 600
    height: 500
    minimumWidth: 600
    maximumWidth: 600
    minimumHeight: 500
    maximumHeight: 500
    title: "Bandforge"
    color: "white"
    flags: Qt.Window | Qt.WindowTitleHint | Qt.WindowSystemMenuHint | Qt.WindowMinimizeButtonHint
           | Qt.WindowCloseButtonHint

    property int defaultRSSI: -60
    property string selectedKeloName: ""
    // The bands the name field and the RSSI row show: what is typed there is for them.
    property string nameBand: ""
    property string rssiBand: ""
    // The RSSI field's text when its edit began: Escape puts it back.
    property string rssiEditStart: ""
    // Typed into the name field since its edit began (a field only clicked into holds nothing back).
    property bool nameTyped: false
    // The band field the keyboard was in last: Tab goes on from it after Return ended its edit.
    property var lastBandField: null
    // The selected band waits for the user's confirmation: CONFIRMATION stands where BEGIN
    // PROVISIONING does.
    property bool confirmOffered: false
    // A band is shown and its panel is live (the gate keeps bandPanel.live): its controls take input.
    readonly property bool panelTakesInput: selectedKeloName !== "" && bandPanel.live
    // A mouse button is down in the window: the panel stays as the user saw it until it is released.
    property bool pointerHeld: false
    // Orders the waits and flashes the panel owes the user.
    property int owedOrder: 0
    // The band whose notification flash holds the LEDs.
    property string flashBand: ""
    property var keloArray: []
    // Horizontal room left of the band picture; the shake animations move it around 200.
    property real shakeWidth: 200

    FontLoader { id: montserratRegular; source: "qrc:/font/Montserrat-Regular.ttf" }
    FontLoader { id: montserratBold; source: "qrc:/font/Montserrat-Bold.ttf" }
    FontLoader { id: openSansRegular; source: "qrc:/font/OpenSans-Regular.ttf" }
    FontLoader { id: openSansBold; source: "qrc:/font/OpenSans-Bold.ttf" }
    property string montserratName: montserratBold.name !== "" ? montserratBold.name : "Montserrat"
    property string openSansName: openSansRegular.name !== "" ? openSansRegular.name : "Open Sans"

    // Shows that its control holds the keyboard, faded while keys act nowhere (the gate's keysLive):
    // every control that can hold the keyboard has one.
    component FocusMark: Rectangle {
        property Item control: parent
        anchors { fill: control; margins: -4 }
        visible: control.activeFocus
        opacity: aMainGui.gate.keysLive ? 1 : 0.35
        color: "transparent"
        radius: 3
        border { color: "#e68949"; width: 2 }
    }

    MainGui {
        id: aMainGui
        objectName: "aMainGui"
        onWriteToLog: GuiScript.appendLog(log_res)
        onStartProvPattern: GuiScript.startKeloProv(kband_name)
        onStopProvPattern: GuiScript.stopKeloProv(kband_name)
        // The buttons follow the selected band's own record (updatePanel), not the last band
        // that asked: bands wait for their confirmations each on its own.
        onStartConfirmationPattern: GuiScript.startKeloConfirmation(kband_name)
        onStopConfirmationPattern: GuiScript.stopKeloConfirmation(kband_name)
        onDisplayPattern: GuiScript.showPattern(kband_name, led_pattern)
        onKeloListReplaced: GuiScript.clearKeloList()
        onAddKeloToList: GuiScript.addKelo(new_kelo_name)
        onRemoveKeloFromList: GuiScript.removeKelo(kband_name)
        onSetKeaName: GuiScript.connectedToKea(kband_name, kea_name)
        onSetRssi: GuiScript.changeRssi(kband_name, rssi_from_kelo)
        onBuzzBand: GuiScript.vibrateBand(kband_name, buzz_on_duration, buzz_off_duration, buzz_repeat)
        onNotifyStatus: GuiScript.notifySuccess(kband_name, notify_success)
        onSetPort: GuiScript.setPort(port_val, port_val_size)
        onProvisioningRefused: GuiScript.provisioningRefused(kband_name, refusal)
    }

    Connections {
        target: aMainGui.gate
        function onNoteEnded(note) { GuiScript.noteEnded(note) }
        function onLeftAlone() { GuiScript.decidePanel() }
    }

    Timer {
        id: rssiTimer
        objectName: "rssiTimer"
        interval: 1000
        repeat: true
        running: true
        triggeredOnStart: true
        onTriggered: {
            GuiScript.checkRssiChange()
            GuiScript.checkClasps()
        }
    }

    // ---- title bar ----
    Rectangle {
        id: titleBar
        objectName: "titleBar"
        anchors { left: parent.left; right: parent.right; top: parent.top }
        height: 60
        color: "#1f3040"

        Image {
            id: appIcon
            objectName: "appIcon"
            source: "qrc:/ui/bandforge.png"
            width: 35
            fillMode: Image.PreserveAspectFit
            anchors { left: parent.left; leftMargin: 12; verticalCenter: parent.verticalCenter }
        }
        Text {
            id: titleText
            objectName: "titleText"
            text: "BANDFORGE"
            color: "white"
            font.family: mainWindow.montserratName
            font.bold: true
            font.pixelSize: 16
            font.letterSpacing: 3
            anchors { left: appIcon.right; leftMargin: 10; verticalCenter: parent.verticalCenter }
        }
        Column {
            anchors { right: parent.right; rightMargin: 12; verticalCenter: parent.verticalCenter }
            spacing: 4
            Row {
                spacing: 2
                Text {
                    text: "Running on Port "
                    color: "white"
                    font.family: mainWindow.openSansName
                    font.pixelSize: 11
                    anchors.verticalCenter: parent.verticalCenter
                }
                TextField {
                    id: portField
                    objectName: "portField"
                    width: 48
                    inputMask: "D0000"
                    // The server's control, not the band's: Tab never leads into it.
                    activeFocusOnTab: false
                    font.pixelSize: 11
                    onAccepted: aMainGui.set_port_number(parseInt(text, 10))
                    FocusMark { objectName: "portFocusMark" }
                }
            }
            Text {
                id: versionText
                objectName: "versionText"
                text: "Version " + aMainGui.get_bandforge_version()
                color: "white"
                font.family: mainWindow.openSansName
                font.pixelSize: 11
            }
        }
    }

    // ---- side bar ----
    Rectangle {
        id: sideBar
        objectName: "sideBar"
        anchors { left: parent.left; top: titleBar.bottom; bottom: parent.bottom }
        width: 250
        color: "#74818d"

        Flickable {
            id: keloFlick
            objectName: "keloFlick"
            anchors { left: parent.left; right: parent.right; top: parent.top; bottom: sideButtons.top; bottomMargin: 8 }
            contentHeight: keloColumn.height
            clip: true
            Column {
                id: keloColumn
                objectName: "keloColumn"
                width: parent.width
            }
        }
        ScrollBar {
            id: keloScroll
            objectName: "keloScroll"
            flickable: keloFlick
            anchors { right: parent.right; top: keloFlick.top; bottom: keloFlick.bottom }
        }

        Row {
            id: sideButtons
            objectName: "sideButtons"
            spacing: 10
            anchors { horizontalCenter: parent.horizontalCenter; bottom: parent.bottom; bottomMargin: 12 }
            Button {
                id: loadButton
                objectName: "loadButton"
                text: "LOAD"
                width: 64
                height: 30
                onClicked: fileBrowserLoad.open()
                FocusMark { objectName: "loadFocusMark" }
            }
            Button {
                id: saveButton
                objectName: "saveButton"
                text: "SAVE"
                width: 64
                height: 30
                onClicked: fileBrowserSave.open()
                FocusMark { objectName: "saveFocusMark" }
            }
            Button {
                id: addButton
                objectName: "addButton"
                text: "ADD"
                width: 64
                height: 30
                style: ButtonStyle {
                    background: Rectangle {
                        radius: 3
                        color: control.pressed ? "#c8723a" : "#e68949"
                    }
                    label: Text {
                        text: control.text
                        color: "white"
                        font.family: mainWindow.montserratName
                        font.bold: true
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                    }
                }
                onClicked: GuiScript.addButtonClicked()
                FocusMark { objectName: "addFocusMark" }
            }
        }
    }

    // ---- band panel ----
    // A focus scope: once Return ended an edit the keyboard stays with the band, and Tab goes on
    // to its other field. The gate keeps input from it while it settles after a jump: it is never
    // disabled, which would take the keyboard out of it.
    FocusScope {
        id: bandPanel
        objectName: "bandPanel"
        property bool live: true
        anchors { left: sideBar.right; right: parent.right; top: titleBar.bottom }
        height: 270

        Keys.onTabPressed: GuiScript.tabFrom(mainWindow.lastBandField)
        Keys.onBacktabPressed: GuiScript.tabFrom(mainWindow.lastBandField)
        Row {
            id: nameRow
            objectName: "nameRow"
            opacity: bandPanel.live ? 1 : 0.4
            spacing: 6
            anchors { left: parent.left; leftMargin: 16; top: parent.top; topMargin: 12 }
            TextInput {
                id: keloNameField
                objectName: "keloNameField"
                text: "No Kelo Bands"
                readOnly: true
                // What the user types; a longer name loaded from a file is shown whole.
                readonly property int typedLength: aMainGui.max_typed_name()
                validator: RegExpValidator { regExp: /[A-Za-z0-9_]*/ }
                font.family: mainWindow.montserratName
                font.bold: true
                font.pixelSize: 18
                color: "#1f3040"
                selectByMouse: true
                FocusMark {}
                Keys.onPressed: GuiScript.nameKey(event)
                Keys.onReturnPressed: focus = false
                Keys.onEnterPressed: focus = false
                Keys.onEscapePressed: GuiScript.nameEditCancelled()
                Keys.onTabPressed: GuiScript.tabFrom(keloNameField)
                Keys.onBacktabPressed: GuiScript.tabFrom(keloNameField)
                onTextEdited: mainWindow.nameTyped = true
                onEditingFinished: GuiScript.nameEdited(text)
                onActiveFocusChanged: {
                    if (activeFocus) {
                        mainWindow.nameTyped = false
                        mainWindow.lastBandField = keloNameField
                    } else {
                        Qt.callLater(GuiScript.editEnded)
                    }
                }
            }
            Image {
                id: editIcon
                objectName: "editIcon"
                source: "qrc:/ui/edit.png"
                visible: false
                anchors.verticalCenter: keloNameField.verticalCenter
                MouseArea {
                    anchors.fill: parent
                    onClicked: keloNameField.forceActiveFocus()
                }
            }
        }
        Text {
            id: statusText
            objectName: "statusText"
            text: "Click on orange ADD button below"
            color: "#74818d"
            font.family: mainWindow.openSansName
            font.pixelSize: 12
            anchors { left: nameRow.left; top: nameRow.bottom; topMargin: 4 }
        }

        Item {
            id: bandPicture
            objectName: "bandPicture"
            width: 90
            height: 110
            x: (bandPanel.width - width) / 2 + (mainWindow.shakeWidth - 200)
            anchors { top: statusText.bottom; topMargin: 6 }
            Image {
                id: bandImage
                objectName: "bandImage"
                source: "qrc:/ui/KBBlank.png"
                anchors.fill: parent
                fillMode: Image.PreserveAspectFit
            }
            Row {
                id: ledRow
                objectName: "ledRow"
                spacing: 2
                anchors.centerIn: parent
                Rectangle { id: led1; objectName: "led1"; width: 8; height: 8; radius: 4; color: "#28BEC6"; opacity: 0 }
                Rectangle { id: led2; objectName: "led2"; width: 8; height: 8; radius: 4; color: "#28BEC6"; opacity: 0 }
                Rectangle { id: led3; objectName: "led3"; width: 8; height: 8; radius: 4; color: "#28BEC6"; opacity: 0 }
                Rectangle { id: led4; objectName: "led4"; width: 8; height: 8; radius: 4; color: "#28BEC6"; opacity: 0 }
                Rectangle { id: led5; objectName: "led5"; width: 8; height: 8; radius: 4; color: "#28BEC6"; opacity: 0 }
            }
        }

        Row {
            id: rssiRow
            objectName: "rssiRow"
            visible: false
            opacity: bandPanel.live ? 1 : 0.4
            spacing: 8
            anchors { horizontalCenter: parent.horizontalCenter; top: bandPicture.bottom; topMargin: 8 }
            Text {
                text: "RSSI"
                font.family: mainWindow.openSansName
                font.pixelSize: 12
                anchors.verticalCenter: parent.verticalCenter
            }
            Slider {
                id: rssiSlider
                objectName: "rssiSlider"
                width: 170
                minimumValue: -100
                maximumValue: -1
                stepSize: 1
                value: mainWindow.defaultRSSI
                onValueChanged: if (rssiField.text !== String(value)) rssiField.text = String(value)
                onPressedChanged: if (!pressed) Qt.callLater(GuiScript.editEnded)
                FocusMark {}
            }
            TextField {
                id: rssiField
                objectName: "rssiField"
                width: 48
                text: String(mainWindow.defaultRSSI)
                validator: IntValidator { bottom: -100; top: -1 }
                onTextChanged: if (acceptableInput && rssiSlider.value !== parseInt(text, 10)) rssiSlider.value = parseInt(text, 10)
                onAccepted: focus = false
                FocusMark {}
                Keys.onEscapePressed: GuiScript.rssiEditCancelled()
                Keys.onTabPressed: GuiScript.tabFrom(rssiField)
                Keys.onBacktabPressed: GuiScript.tabFrom(rssiField)
                onActiveFocusChanged: {
                    if (activeFocus) {
                        mainWindow.rssiEditStart = text
                        mainWindow.lastBandField = rssiField
                    } else {
                        GuiScript.rssiEditEnded()
                        Qt.callLater(GuiScript.editEnded)
                    }
                }
            }
        }

        Row {
            id: buttonRow
            objectName: "buttonRow"
            visible: false
            spacing: 8
            anchors { horizontalCenter: parent.horizontalCenter; top: rssiRow.bottom; topMargin: 8 }
            // The two swap in one place: the new one settles first.
            property bool live: true
            opacity: bandPanel.live && live ? 1 : 0.4
            Button {
                id: provButton
                objectName: "provButton"
                text: "BEGIN PROVISIONING"
                visible: !mainWindow.confirmOffered
                enabled: !mainWindow.confirmOffered
                onClicked: GuiScript.provisionClicked()
                FocusMark {}
            }
            Button {
                id: confirmButton
                objectName: "confirmButton"
                text: "CONFIRMATION"
                visible: mainWindow.confirmOffered
                enabled: mainWindow.confirmOffered
                onClicked: GuiScript.confirmClicked()
                FocusMark {}
            }
            Button {
                id: viewProvisionsButton
                objectName: "viewProvisionsButton"
                text: "VIEW PROVISIONS"
                visible: false
                onClicked: GuiScript.createKeaPopup()
            }
        }
        // Why the band refused BEGIN PROVISIONING, or ADD was refused: under the button until read.
        Text {
            id: provNote
            objectName: "provNote"
            // About the band shown (BEGIN PROVISIONING), not ADD's.
            property bool ofBand: false
            // The gate's number of the note: it stays 8 s from when it was seen.
            property int shownWith: 0
            visible: buttonRow.visible && text !== ""
            anchors { left: parent.left; right: parent.right; leftMargin: 16; rightMargin: 16
                      top: buttonRow.bottom; topMargin: 4 }
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            color: "#c8723a"
            font.family: mainWindow.openSansName
            font.pixelSize: 11
        }
    }

    // ---- activity log ----
    Item {
        id: logPanel
        objectName: "logPanel"
        anchors { left: sideBar.right; right: parent.right; top: bandPanel.bottom; bottom: parent.bottom; margins: 8 }
        Text {
            id: logTitle
            objectName: "logTitle"
            text: "ACTIVITY LOG"
            font.family: mainWindow.montserratName
            font.bold: true
            font.pixelSize: 11
            color: "#1f3040"
        }
        TextArea {
            id: logArea
            objectName: "logArea"
            anchors { left: parent.left; right: parent.right; top: logTitle.bottom; topMargin: 4; bottom: parent.bottom }
            readOnly: true
            textFormat: TextEdit.PlainText
            font.family: "Courier"
            font.pixelSize: 11
            onTextChanged: cursorPosition = length
            // The cursor is followed before the text is laid out again (the scroll bar that
            // appears narrows it): once the content has grown, scroll to its end.
            function scrollToEnd() {
                var view = flickableItem;
                view.contentY = Math.max(0, view.contentHeight - view.height);
            }
            Connections {
                target: logArea.flickableItem
                function onContentHeightChanged() { Qt.callLater(logArea.scrollToEnd) }
            }
        }
        FocusMark { control: logArea; anchors.margins: -2 }
    }

    // A dialog of the window is open: the window takes nothing until it closes, and says so.
    Rectangle {
        id: dialogHold
        objectName: "dialogHold"
        anchors.fill: parent
        z: 999
        visible: aMainGui.gate.held
        color: "#b3ffffff"
        Rectangle {
            anchors.centerIn: parent
            width: holdText.width + 40
            height: holdText.height + 24
            radius: 4
            color: "#1f3040"
            Text {
                id: holdText
                anchors.centerIn: parent
                text: "A dialog of Bandforge is open: the window waits until it closes"
                color: "white"
                font.family: mainWindow.openSansName
                font.pixelSize: 13
            }
        }
    }

    // ---- dialogs ----
    // Not modal, so that the window's close still reaches it and ends Bandforge; while one is open,
    // the gate gives the window no other input.
    FileDialog {
        id: fileBrowserLoad
        objectName: "fileBrowserLoad"
        modality: Qt.NonModal
        title: "Please choose a file"
        selectExisting: true
        nameFilters: ["Xml files (*.xml)", "All files (*)"]
        // The page lets go of its bands only when the population takes the file (keloListReplaced):
        // a refused file leaves the page as it was.
        onAccepted: aMainGui.load_callback(fileUrl.toString())
        onVisibleChanged: aMainGui.gate.dialog_visible(fileBrowserLoad, visible)
    }
    FileDialog {
        id: fileBrowserSave
        objectName: "fileBrowserSave"
        modality: Qt.NonModal
        title: "Please choose a file"
        selectExisting: false
        nameFilters: ["Xml files (*.xml)", "All files (*)"]
        onAccepted: aMainGui.save_callback(fileUrl.toString())
        onVisibleChanged: aMainGui.gate.dialog_visible(fileBrowserSave, visible)
    }

    // ---- panel animations ----
    function led(i) { return [led1, led2, led3, led4, led5][i - 1] }

    SequentialAnimation {
        id: provAnimation
        objectName: "provAnimation"
        loops: Animation.Infinite
        NumberAnimation { target: led3; property: "opacity"; to: 0.8; duration: 10 }
        PauseAnimation { duration: 200 }
        PropertyAction { target: led3; property: "opacity"; value: 0 }
        PropertyAction { target: led2; property: "opacity"; value: 0.8 }
        PropertyAction { target: led4; property: "opacity"; value: 0.8 }
        PauseAnimation { duration: 200 }
        PropertyAction { target: led2; property: "opacity"; value: 0 }
        PropertyAction { target: led4; property: "opacity"; value: 0 }
        PropertyAction { target: led1; property: "opacity"; value: 0.8 }
        PropertyAction { target: led5; property: "opacity"; value: 0.8 }
        PauseAnimation { duration: 200 }
        ParallelAnimation {
            NumberAnimation { target: led1; property: "opacity"; to: 0; duration: 10 }
            NumberAnimation { target: led5; property: "opacity"; to: 0; duration: 10 }
        }
        PauseAnimation { duration: 500 }
    }

    SequentialAnimation {
        id: confirmAnimation
        objectName: "confirmAnimation"
        loops: Animation.Infinite
        ParallelAnimation {
            NumberAnimation { target: led1; property: "opacity"; to: 0.8; duration: 10 }
            NumberAnimation { target: led5; property: "opacity"; to: 0.8; duration: 10 }
        }
        PauseAnimation { duration: 200 }
        PropertyAction { target: led1; property: "opacity"; value: 0 }
        PropertyAction { target: led5; property: "opacity"; value: 0 }
        PropertyAction { target: led2; property: "opacity"; value: 0.8 }
        PropertyAction { target: led4; property: "opacity"; value: 0.8 }
        PauseAnimation { duration: 200 }
        PropertyAction { target: led2; property: "opacity"; value: 0 }
        PropertyAction { target: led4; property: "opacity"; value: 0 }
        PropertyAction { target: led3; property: "opacity"; value: 0.8 }
        PauseAnimation { duration: 200 }
        NumberAnimation { target: led3; property: "opacity"; to: 0; duration: 10 }
        PauseAnimation { duration: 500 }
    }

    // Buzz: `innerLoops` shakes, then a 250 ms pause; the whole `loops` times.
    SequentialAnimation {
        id: buzzAnimation
        objectName: "buzzAnimation"
        property int innerLoops: 1
        onFinished: Qt.callLater(GuiScript.decidePanel)
        NumberAnimation { target: mainWindow; property: "shakeWidth"; from: 200; to: 205; duration: 5 }
        SequentialAnimation {
            loops: buzzAnimation.innerLoops
            NumberAnimation { target: mainWindow; property: "shakeWidth"; from: 205; to: 195; duration: 5 }
            NumberAnimation { target: mainWindow; property: "shakeWidth"; from: 195; to: 205; duration: 5 }
        }
        NumberAnimation { target: mainWindow; property: "shakeWidth"; to: 200; duration: 5 }
        PauseAnimation { duration: 250 }
    }

    SequentialAnimation {
        id: successAnimation
        objectName: "successAnimation"
        onFinished: GuiScript.flashEnded()
        ScriptAction { script: GuiScript.setLeds([1, 1, 1, 1, 1], 0.8) }
        NumberAnimation { target: mainWindow; property: "shakeWidth"; from: 200; to: 205; duration: 5 }
        SequentialAnimation {
            loops: 40
            NumberAnimation { target: mainWindow; property: "shakeWidth"; from: 205; to: 195; duration: 5 }
            NumberAnimation { target: mainWindow; property: "shakeWidth"; from: 195; to: 205; duration: 5 }
        }
        NumberAnimation { target: mainWindow; property: "shakeWidth"; to: 200; duration: 5 }
        ScriptAction { script: GuiScript.setLeds([0, 0, 0, 0, 0], 0) }
    }

    SequentialAnimation {
        id: failureAnimation
        objectName: "failureAnimation"
        onFinished: GuiScript.flashEnded()
        loops: 2
        ScriptAction { script: GuiScript.setLeds([1, 0, 0, 1, 0], 0.8) }
        NumberAnimation { target: mainWindow; property: "shakeWidth"; from: 200; to: 205; duration: 5 }
        SequentialAnimation {
            loops: 20
            NumberAnimation { target: mainWindow; property: "shakeWidth"; from: 205; to: 195; duration: 5 }
            NumberAnimation { target: mainWindow; property: "shakeWidth"; from: 195; to: 205; duration: 5 }
        }
        NumberAnimation { target: mainWindow; property: "shakeWidth"; to: 200; duration: 5 }
        ScriptAction { script: GuiScript.setLeds([0, 0, 0, 0, 0], 0) }
        ScriptAction { script: GuiScript.setLeds([0, 1, 0, 0, 1], 0.9) }
        NumberAnimation { target: mainWindow; property: "shakeWidth"; from: 200; to: 205; duration: 5 }
        SequentialAnimation {
            loops: 20
            NumberAnimation { target: mainWindow; property: "shakeWidth"; from: 205; to: 195; duration: 5 }
            NumberAnimation { target: mainWindow; property: "shakeWidth"; from: 195; to: 205; duration: 5 }
        }
        NumberAnimation { target: mainWindow; property: "shakeWidth"; to: 200; duration: 5 }
        ScriptAction { script: GuiScript.setLeds([0, 0, 0, 0, 0], 0) }
        PauseAnimation { duration: 10 }
    }

    // Watches every press and release over the whole window, above everything, and takes none of
    // them from the controls below.
    Item {
        objectName: "pointerWatch"
        anchors.fill: parent
        z: 1000
        PointHandler {
            acceptedButtons: Qt.AllButtons
            onActiveChanged: {
                if (active)
                    GuiScript.pointerPressed(point.scenePosition.x, point.scenePosition.y)
                else
                    GuiScript.pointerReleased()
            }
        }
    }

    Component.onCompleted: {
        portField.text = aMainGui.get_port_number()
        logArea.text = "Bandforge is launched on port " + aMainGui.get_port_number()
                + ". Make sure your KEA is running on the same port.\n"
    }
}
