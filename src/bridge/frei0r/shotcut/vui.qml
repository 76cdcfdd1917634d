// The sample point on Shotcut's video: a cross the user drags. It writes
// Sample Point X and Y (properties 0 and 1) as fractions of the frame, at
// the playhead's keyframe when the point has keyframes.
import QtQuick 2.12
import Shotcut.Controls 1.0 as Shotcut

Shotcut.VuiBase {
    id: vui

    property real zoom: (video.zoom > 0) ? video.zoom : 1

    function position() {
        return producer.position - (filter.in - producer.in);
    }

    function place() {
        cross.x = filter.getDouble('0', position()) * videoItem.width - cross.width / 2;
        cross.y = filter.getDouble('1', position()) * videoItem.height - cross.height / 2;
    }

    Component.onCompleted: {
        application.showStatusMessage(qsTr('Drag the cross to move the sample point'));
        place();
    }

    Flickable {
        anchors.fill: parent
        interactive: false
        clip: true
        contentWidth: video.rect.width * zoom
        contentHeight: video.rect.height * zoom
        contentX: video.offset.x
        contentY: video.offset.y

        Item {
            id: videoItem

            x: video.rect.x
            y: video.rect.y
            width: video.rect.width
            height: video.rect.height
            scale: zoom
            // The video's size is known only once it is laid out.
            onWidthChanged: place()
            onHeightChanged: place()

            Rectangle {
                id: cross

                width: 24 / zoom
                height: 24 / zoom
                radius: width / 2
                color: 'transparent'
                border.color: 'white'
                border.width: 2 / zoom

                Rectangle {
                    anchors.centerIn: parent
                    width: parent.width * 1.6
                    height: 1 / zoom
                    color: 'white'
                }

                Rectangle {
                    anchors.centerIn: parent
                    width: 1 / zoom
                    height: parent.height * 1.6
                    color: 'white'
                }

                MouseArea {
                    anchors.fill: parent
                    drag.target: cross
                    drag.minimumX: -cross.width / 2
                    drag.maximumX: videoItem.width - cross.width / 2
                    drag.minimumY: -cross.height / 2
                    drag.maximumY: videoItem.height - cross.height / 2
                    onPositionChanged: {
                        if (!drag.active)
                            return;
                        var at = filter.keyframeCount('0') > 0 ? position() : -1;
                        filter.set('0', (cross.x + cross.width / 2) / videoItem.width, at);
                        filter.set('1', (cross.y + cross.height / 2) / videoItem.height, at);
                    }
                }
            }
        }
    }

    Connections {
        function onChanged() {
            place();
        }

        target: filter
    }

    Connections {
        function onPositionChanged() {
            place();
        }

        target: producer
    }
}
