// Shotcut's description of the frei0r filter tintpick: its name in the
// filter list, its panel (ui.qml), the draggable point on the video
// (vui.qml) and the parameters that take keyframes. Shotcut reads it from
// qml/filters/tintpick/ in its own data folder.
import QtQuick 2.0
import org.shotcut.qml 1.0

Metadata {
    type: Metadata.Filter
    objectName: 'tintpick'
    name: qsTr('Tintpick')
    keywords: qsTr('fill colour color average sample disc tint') + ' tintpick'
    mlt_service: 'frei0r.tintpick'
    qml: 'ui.qml'
    vui: 'vui.qml'

    keyframes {
        allowAnimateIn: true
        allowAnimateOut: true
        simpleProperties: ['0', '1', '2', '5']
        parameters: [
            Parameter {
                name: qsTr('Sample Point X')
                property: '0'
                isCurve: true
                minimum: 0
                maximum: 1
            },
            Parameter {
                name: qsTr('Sample Point Y')
                property: '1'
                isCurve: true
                minimum: 0
                maximum: 1
            },
            Parameter {
                name: qsTr('Sample Radius')
                property: '2'
                isCurve: true
                minimum: 0.0025
                maximum: 1
            },
            Parameter {
                name: qsTr('Blend With Original')
                property: '5'
                isCurve: true
                minimum: 0
                maximum: 1
            }
        ]
    }
}
