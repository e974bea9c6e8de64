// The page's band records and what the panel and tiles show of them. The population stays the
// authority; these records only mirror what its signals said.

function appendLog(text) {
    logArea.insert(logArea.length, "\n" + text);
    logArea.cursorPosition = logArea.length;
}

function findKeloArrayElement(name) {
    for (var i = keloArray.length - 1; i >= 0; --i) {
        if (keloArray[i].name === name)
            return keloArray[i];
    }
    return null;
}

// Takes the band's own clasp into its record; a change of it is the record's status too
// ("active" clasped, "inactive" unclasped). True when it changed.
function syncClasp(record) {
    var clasped = aMainGui.is_clasped(record.name);
    if (clasped === record.clasped)
        return false;
    record.clasped = clasped;
    record.status = clasped ? "active" : "inactive";
    return true;
}

// What the panel and the tile say of a band: an unclasped band is "inactive", whatever its
// connection's last report.
function shownStatus(record) {
    return record.clasped ? record.status : "inactive";
}

// The 1 s timer, and after every change of a record: clasps changed by the band itself (a
// client's command, a clasp event the band refused).
function checkClasps() {
    for (var i = 0; i < keloArray.length; ++i) {
        if (syncClasp(keloArray[i]))
            refresh(keloArray[i].name);
    }
}

// Ends every change of a record: the panel when it shows that band, then its tile. The band's
// clasp is asked for once the event loop is back: a signal may come while the population is
// locked for the operation that caused it.
function refresh(name) {
    if (name === selectedKeloName)
        updatePanel(name);
    updateTile(name);
    Qt.callLater(checkClasps);
}

// The limit is MainGui's; its refusal is in the log too, but that scrolls away while KEAs work.
function addButtonClicked() {
    var refusal = aMainGui.add_kelo();
    if (refusal !== "") {
        console.log(refusal);
        showProvNote(refusal);
    }
}

function addKelo(name) {
    var component = Qt.createComponent("KeloTile.qml");
    if (component.status !== Component.Ready) {
        console.log("KeloTile.qml: " + component.errorString());
        return;
    }
    var tile = component.createObject(keloColumn, {
        "keloName": name, "keloStatus": "activated", "keloStatusLabel": "activated",
        "objectName": "keloTile_" + name });
    tile.selected.connect(function (n) { updatePanel(n); });
    // The band decides: a click turns its clasp around, whatever the tile's label says.
    tile.claspToggled.connect(function (n) {
        aMainGui.toggle_clasp(n);
        var record = findKeloArrayElement(n);
        if (record !== null)
            syncClasp(record);
        refresh(n);
    });
    tile.deleteRequested.connect(function (n) {
        var refusal = aMainGui.remove_kelo(n);
        var record = findKeloArrayElement(n);
        if (refusal !== "" && record !== null)
            record.tile.showNote(refusal);
    });
    keloArray.push({ "name": name, "status": "activated", "clasped": true, "pattern": null, "rssi": defaultRSSI,
                     "tile": tile });
    refreshSelecting(name);
}

function removeKelo(name) {
    for (var i = keloArray.length - 1; i >= 0; --i) {
        if (keloArray[i].name !== name)
            continue;
        keloArray[i].tile.visible = false;
        keloArray[i].tile.destroy();
        keloArray.splice(i, 1);
        break;
    }
    if (name !== selectedKeloName)
        return;
    if (keloArray.length > 0) {
        refreshSelecting(keloArray[0].name);
    } else {
        resetPanel();
    }
}

function clearKeloList() {
    for (var i = 0; i < keloArray.length; ++i) {
        keloArray[i].tile.visible = false;
        keloArray[i].tile.destroy();
    }
    keloArray = [];
    resetPanel();
}

function setLeds(pattern, opacity) {
    var items = [led1, led2, led3, led4, led5];
    for (var i = 0; i < 5; ++i)
        items[i].opacity = pattern[i] === 1 ? opacity : 0;
}

function stopAnimations() {
    provAnimation.stop();
    confirmAnimation.stop();
}

// Selects the band and shows it.
function refreshSelecting(name) {
    updatePanel(name);
    updateTile(name);
    Qt.callLater(checkClasps);
}

function updatePanel(name) {
    var record = findKeloArrayElement(name);
    if (record === null)
        return;
    // The RSSI field and slider belong to the user while a band stays selected: they take the
    // record's value only when another band comes in, after what was typed for the last one is
    // sent. Status changes of the band must not put back what the user typed.
    if (name !== selectedKeloName) {
        checkRssiChange();
        rssiSlider.value = Number(record.rssi);
        rssiField.text = String(record.rssi);
        provNote.text = "";
    }
    keloNameField.text = record.name;
    statusText.text = shownStatus(record);
    editIcon.visible = true;
    keloNameField.readOnly = false;
    rssiRow.visible = true;
    buttonRow.visible = true;
    // CONFIRMATION exactly while this band waits for it, and then for this band only.
    var waits = record.status === "confirmation_request";
    provButton.visible = !waits;
    provButton.enabled = !waits;
    confirmButton.visible = waits;
    confirmButton.enabled = waits;
    selectedKeloName = record.name;
    if (record.status === "provisioning") {
        confirmAnimation.stop();
        provAnimation.start();
    } else if (record.status === "confirmation_request") {
        provAnimation.stop();
        confirmAnimation.start();
    } else if (record.status === "pattern") {
        provAnimation.stop();
        setLeds([0, 0, 0, 0, 0], 0);
        if (record.pattern !== null)
            setLeds(record.pattern, 0.8);
    } else {
        stopAnimations();
        setLeds([0, 0, 0, 0, 0], 0);
    }
    highlightTile(name);
}

function resetPanel() {
    provAnimation.stop();
    buzzAnimation.stop();
    successAnimation.stop();
    failureAnimation.stop();
    setLeds([0, 0, 0, 0, 0], 0);
    keloNameField.text = "No Kelo Bands";
    rssiSlider.value = defaultRSSI;
    provNote.text = "";
    statusText.text = "Click on orange ADD button below";
    editIcon.visible = false;
    keloNameField.readOnly = true;
    rssiRow.visible = false;
    buttonRow.visible = false;
    selectedKeloName = "";
    provButton.visible = true;
    provButton.enabled = false;
    confirmButton.visible = false;
    confirmButton.enabled = false;
}

function updateTile(name) {
    var record = findKeloArrayElement(name);
    if (record === null)
        return;
    record.tile.keloStatus = record.status;
    record.tile.keloStatusLabel = shownStatus(record);
    record.tile.keloName = record.name;
    record.tile.clasped = record.clasped;
    record.tile.opacity = record.clasped ? 1 : 0.5;
}

function highlightTile(name) {
    for (var i = 0; i < keloArray.length; ++i)
        keloArray[i].tile.baseColor = keloArray[i].name === name ? "#51606D" : "transparent";
}

function nameEdited(text) {
    if (selectedKeloName === "" || keloNameField.readOnly || text === selectedKeloName)
        return;
    var old = selectedKeloName;
    // A band without a name could not be told apart, saved or loaded again: keep the old one.
    if (text === "") {
        keloNameField.text = old;
        return;
    }
    // A name the population refuses (taken, or with a blank) would leave the page naming a band
    // the population does not know: keep the old one.
    if (aMainGui.change_kelo_name(old, text))
        updateKeloNameInArray(old, text);
    else
        keloNameField.text = old;
}

function updateKeloNameInArray(oldName, newName) {
    // The same band stays selected under its new name.
    if (selectedKeloName === oldName)
        selectedKeloName = newName;
    for (var i = 0; i < keloArray.length; ++i) {
        if (keloArray[i].name === oldName) {
            keloArray[i].name = newName;
            keloArray[i].tile.objectName = "keloTile_" + newName;
        }
    }
    updatePanel(newName);
    updateTile(newName);
}

function checkRssiChange() {
    if (selectedKeloName === "")
        return;
    var record = findKeloArrayElement(selectedKeloName);
    // A text still being typed ("", "-") is no RSSI yet: the population hears only whole values.
    if (record === null || !rssiField.acceptableInput || rssiField.text === String(record.rssi))
        return;
    var value = parseInt(rssiField.text, 10);
    aMainGui.change_rssi(selectedKeloName, value);
    // Kept as a number: the panel puts it back into the slider's value.
    record.rssi = value;
}

// The population reports a band's RSSI (a band added or loaded): the panel shows it.
function changeRssi(name, value) {
    var record = findKeloArrayElement(name);
    if (record === null)
        return;
    record.rssi = value;
    if (name === selectedKeloName) {
        rssiSlider.value = Number(value);
        rssiField.text = String(value);
    }
    refresh(name);
}

// A refusal of what the user clicked (BEGIN PROVISIONING, ADD) stays under the button for a while.
function showProvNote(text) {
    provNote.text = text;
    if (text !== "")
        provNoteTimer.restart();
}

// BEGIN PROVISIONING: the population refuses at once only an unknown band or one already
// provisioning; the band answers the rest when it handles the start, with its provisioning
// pattern or with provisioningRefused.
function provisionClicked() {
    showProvNote(aMainGui.prov_kelo(selectedKeloName));
}

function provisioningRefused(name, refusal) {
    if (name === selectedKeloName)
        showProvNote(refusal);
}

function setStatus(name, status) {
    var record = findKeloArrayElement(name);
    if (record === null)
        return;
    record.status = status;
    refresh(name);
}

function startKeloProv(name) { setStatus(name, "provisioning"); }
function stopKeloProv(name) { setStatus(name, "activated"); }
function startKeloConfirmation(name) { setStatus(name, "confirmation_request"); }
function stopKeloConfirmation(name) { setStatus(name, "activated"); }

function showPattern(name, pattern) {
    var record = findKeloArrayElement(name);
    if (record === null)
        return;
    var leds = [];
    for (var i = 0; i < 5; ++i)
        leds.push(i < pattern.length && Number(pattern[i]) === 1 ? 1 : 0);
    record.pattern = leds;
    record.status = "pattern";
    refresh(name);
}

function connectedToKea(name, keaName) {
    var record = findKeloArrayElement(name);
    if (record === null)
        return;
    // A client connecting to a band that provisions is no KEA yet, and the band goes on
    // provisioning: its LEDs go on showing it.
    if (keaName === "No Kea's are connected" && record.status === "provisioning")
        return;
    setStatus(name, keaName === "No Kea's are connected" ? "activated" : "connected to " + keaName);
}

function vibrateBand(name, onDuration, offDuration, repeat) {
    refreshSelecting(name);
    buzzAnimation.stop();
    buzzAnimation.innerLoops = Math.max(1, onDuration);
    buzzAnimation.loops = Math.max(1, repeat);
    buzzAnimation.start();
}

function notifySuccess(name, success) {
    refreshSelecting(name);
    if (success)
        successAnimation.start();
    else
        failureAnimation.start();
}

function createKeaPopup() {
    var component = Qt.createComponent("manageProvisions.qml");
    if (component.status !== Component.Ready) {
        console.log("manageProvisions.qml: " + component.errorString());
        return;
    }
    component.createObject(mainWindow.contentItem, {
        "keloName": selectedKeloName, "keaList": aMainGui.get_kea_list(selectedKeloName),
        "objectName": "keaPopup" });
}

function setPort(text, position) {
    portField.text = text;
    portField.cursorPosition = position;
    if (position === 0)
        portField.forceActiveFocus();
    else
        portField.focus = false;
}
