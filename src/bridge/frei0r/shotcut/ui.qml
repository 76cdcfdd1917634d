// Shotcut's panel for the frei0r filter tintpick: sliders for the sample
// point (per cent of the frame), the radius (pixels of the full-size frame,
// the value times 200) and the blend (per cent), each with keyframes; the
// averaging mode as a combo box with the module's texts; the alpha
// checkbox. The point can also be dragged on the video (vui.qml).
import QtQuick 2.12
import QtQuick.Controls 2.12
import QtQuick.Layouts 1.12
import Shotcut.Controls 1.0 as Shotcut

Shotcut.KeyframableFilter {
    // The bridge's parameters by index.
    property string pointX: '0'
    property string pointY: '1'
    property string radius: '2'
    property string mode: '3'
    property string maintainAlpha: '4'
    property string blend: '5'
    property double pointXDefault: 0.5
    property double pointYDefault: 0.5
    property double radiusDefault: 0.05
    property double blendDefault: 0
    property var modes: ['skip-empty', 'all', 'all-premultiplied', 'including-alpha']

    function setControls() {
        var position = getPosition();
        blockUpdate = true;
        xSlider.value = filter.getDouble(pointX, position) * 100;
        xKeyframes.checked = filter.animateIn <= 0 && filter.animateOut <= 0 && filter.keyframeCount(pointX) > 0;
        ySlider.value = filter.getDouble(pointY, position) * 100;
        yKeyframes.checked = filter.animateIn <= 0 && filter.animateOut <= 0 && filter.keyframeCount(pointY) > 0;
        radiusSlider.value = filter.getDouble(radius, position) * 200;
        radiusKeyframes.checked = filter.animateIn <= 0 && filter.animateOut <= 0 && filter.keyframeCount(radius) > 0;
        blendSlider.value = filter.getDouble(blend, position) * 100;
        blendKeyframes.checked = filter.animateIn <= 0 && filter.animateOut <= 0 && filter.keyframeCount(blend) > 0;
        modeCombo.currentIndex = Math.max(0, modes.indexOf(filter.get(mode)));
        alphaCheckbox.checked = filter.get(maintainAlpha) === '1';
        blockUpdate = false;
        enableControls(isSimpleKeyframesActive());
    }

    function enableControls(enabled) {
        xSlider.enabled = ySlider.enabled = radiusSlider.enabled = blendSlider.enabled = enabled;
    }

    function updateSimpleKeyframes() {
        setControls();
        updateFilter(pointX, xSlider.value / 100, xKeyframes, null);
        updateFilter(pointY, ySlider.value / 100, yKeyframes, null);
        updateFilter(radius, radiusSlider.value / 200, radiusKeyframes, null);
        updateFilter(blend, blendSlider.value / 100, blendKeyframes, null);
    }

    keyframableParameters: [pointX, pointY, radius, blend]
    startValues: [pointXDefault, pointYDefault, radiusDefault, blendDefault]
    middleValues: [pointXDefault, pointYDefault, radiusDefault, blendDefault]
    endValues: [pointXDefault, pointYDefault, radiusDefault, blendDefault]
    width: 350
    height: 250
    Component.onCompleted: {
        if (filter.isNew) {
            filter.set(pointX, pointXDefault);
            filter.set(pointY, pointYDefault);
            filter.set(radius, radiusDefault);
            filter.set(mode, modes[0]);
            filter.set(maintainAlpha, 0);
            filter.set(blend, blendDefault);
            filter.savePreset(preset.parameters);
        }
        setControls();
    }

    GridLayout {
        anchors.fill: parent
        anchors.margins: 8
        columns: 4

        Label {
            text: qsTr('Preset')
            Layout.alignment: Qt.AlignRight
        }

        Shotcut.Preset {
            id: preset

            parameters: [pointX, pointY, radius, mode, maintainAlpha, blend]
            Layout.columnSpan: 3
            onBeforePresetLoaded: resetSimpleKeyframes()
            onPresetSelected: {
                setControls();
                initializeSimpleKeyframes();
            }
        }

        Label {
            text: qsTr('Sample Point X')
            Layout.alignment: Qt.AlignRight
        }

        Shotcut.SliderSpinner {
            id: xSlider

            minimumValue: 0
            maximumValue: 100
            stepSize: 0.1
            decimals: 1
            suffix: ' %'
            onValueChanged: updateFilter(pointX, value / 100, xKeyframes, getPosition())
        }

        Shotcut.UndoButton {
            onClicked: xSlider.value = pointXDefault * 100
        }

        Shotcut.KeyframesButton {
            id: xKeyframes

            onToggled: {
                enableControls(true);
                toggleKeyframes(checked, pointX, xSlider.value / 100);
            }
        }

        Label {
            text: qsTr('Sample Point Y')
            Layout.alignment: Qt.AlignRight
        }

        Shotcut.SliderSpinner {
            id: ySlider

            minimumValue: 0
            maximumValue: 100
            stepSize: 0.1
            decimals: 1
            suffix: ' %'
            onValueChanged: updateFilter(pointY, value / 100, yKeyframes, getPosition())
        }

        Shotcut.UndoButton {
            onClicked: ySlider.value = pointYDefault * 100
        }

        Shotcut.KeyframesButton {
            id: yKeyframes

            onToggled: {
                enableControls(true);
                toggleKeyframes(checked, pointY, ySlider.value / 100);
            }
        }

        Label {
            text: qsTr('Sample Radius')
            Layout.alignment: Qt.AlignRight
        }

        Shotcut.SliderSpinner {
            id: radiusSlider

            minimumValue: 0.5
            maximumValue: 200
            stepSize: 0.5
            decimals: 1
            suffix: ' px'
            onValueChanged: updateFilter(radius, value / 200, radiusKeyframes, getPosition())
        }

        Shotcut.UndoButton {
            onClicked: radiusSlider.value = radiusDefault * 200
        }

        Shotcut.KeyframesButton {
            id: radiusKeyframes

            onToggled: {
                enableControls(true);
                toggleKeyframes(checked, radius, radiusSlider.value / 200);
            }
        }

        Label {
            text: qsTr('Average Pixel Colors')
            Layout.alignment: Qt.AlignRight
        }

        Shotcut.ComboBox {
            id: modeCombo

            implicitWidth: 180
            model: [qsTr('Skip Empty'), qsTr('All'), qsTr('All Premultiplied'), qsTr('Including Alpha')]
            onActivated: filter.set(mode, modes[currentIndex])
        }

        Shotcut.UndoButton {
            onClicked: {
                modeCombo.currentIndex = 0;
                filter.set(mode, modes[0]);
            }
        }

        Item {
            width: 1
        }

        Label {
        }

        CheckBox {
            id: alphaCheckbox

            text: qsTr('Maintain Original Alpha')
            onClicked: filter.set(maintainAlpha, checked ? 1 : 0)
        }

        Shotcut.UndoButton {
            onClicked: {
                alphaCheckbox.checked = false;
                filter.set(maintainAlpha, 0);
            }
        }

        Item {
            width: 1
        }

        Label {
            text: qsTr('Blend With Original')
            Layout.alignment: Qt.AlignRight
        }

        Shotcut.SliderSpinner {
            id: blendSlider

            minimumValue: 0
            maximumValue: 100
            stepSize: 0.1
            decimals: 1
            suffix: ' %'
            onValueChanged: updateFilter(blend, value / 100, blendKeyframes, getPosition())
        }

        Shotcut.UndoButton {
            onClicked: blendSlider.value = blendDefault * 100
        }

        Shotcut.KeyframesButton {
            id: blendKeyframes

            onToggled: {
                enableControls(true);
                toggleKeyframes(checked, blend, blendSlider.value / 100);
            }
        }

        Item {
            Layout.fillHeight: true
        }
    }

    Connections {
        function onChanged() {
            setControls();
        }

        function onInChanged() {
            updateSimpleKeyframes();
        }

        function onOutChanged() {
            updateSimpleKeyframes();
        }

        function onAnimateInChanged() {
            updateSimpleKeyframes();
        }

        function onAnimateOutChanged() {
            updateSimpleKeyframes();
        }

        function onPropertyChanged(name) {
            setControls();
        }

        target: filter
    }

    Connections {
        function onPositionChanged() {
            setControls();
        }

        target: producer
    }
}
